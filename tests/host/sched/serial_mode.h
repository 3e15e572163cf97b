// This binary runs in the serial mode: a test that needs it skips when
// ZORV_SCHED=threads asked for the other one.
#pragma once

#include "host/core/host.h"

#include <gtest/gtest.h>

#define REQUIRE_SERIAL_MODE() \
    do { \
        if (host::GetScheduling() != host::Scheduling::Serial) { \
            GTEST_SKIP() << "runs in the serial mode (ZORV_SCHED=threads was given)"; \
        } \
    } while (0)

namespace schedtest {

// Restores the schedule's options and the DPC placement a test changed.
class ScheduleSettings {
public:
    ScheduleSettings() : mOptions(host::GetScheduleOptions()), mPlacement(host::GetDpcPlacement()) {}
    ~ScheduleSettings()
    {
        host::SetScheduleOptions(mOptions);
        host::SetDpcPlacement(mPlacement);
    }
    ScheduleSettings(const ScheduleSettings&) = delete;
    ScheduleSettings& operator=(const ScheduleSettings&) = delete;

private:
    host::ScheduleOptions mOptions;
    host::DpcPlacement mPlacement;
};

}  // namespace schedtest
