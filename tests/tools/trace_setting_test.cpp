// ZORV_TRACE's areas: what is accepted and what a typo is told.
#include "host/core/trace_areas.h"

#include <gtest/gtest.h>

namespace {

// Checks which ZORV_TRACE settings are accepted and what a refused one is told. A setting is a
// list split at commas; names must match in case, so USB is refused, and the comma ending "link,"
// leaves an empty name, which is refused too.
TEST(TraceSetting, UnknownAreasAreRefusedWithTheAreasThereAre)
{
    const struct {
        const char* setting;
        std::string error;  // empty: accepted
    } cases[] = {
        {"all", ""},
        {"link", ""},
        {"frame,usb,link,serial", ""},
        {"link,all", ""},
        {"lnik", "ZORV_TRACE names an unknown area \"lnik\" (areas: frame, usb, link, serial, all)"},
        {"link,USB", "unknown area \"USB\""},
        {"link,", "has an empty area name"},
        {"", "has an empty area name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        std::string error;
        EXPECT_EQ(host::CheckTraceSetting(c.setting, &error), c.error.empty()) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
