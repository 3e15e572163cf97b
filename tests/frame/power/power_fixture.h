// The product's driver above the simulated instrument, for power requests:
// its function devices are the product's own with their two power hooks
// watched. Each PowerDown and PowerUp call is recorded, with how many power
// requests the bus had seen by then, and handed on to the port; a test may
// have PowerUp answer a status of its choosing instead of the port, or hold
// it until released.
#pragma once

#include "frame/tmc_driver.h"
#include "frame/tmc_function_device.h"
#include "host/core/host.h"
#include "serial/serial_port.h"
#include "usbsim/tmc_device.h"
#include "usbsim/usbsim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace powertest {

enum class Hook { PowerDown, PowerUp };

struct HookCall {
    Hook hook;
    DEVICE_POWER_STATE state;
    uint64_t busRequests;  // power requests that had reached the PDO
    // Where it ran; not compared.
    KIRQL irql = PASSIVE_LEVEL;
    PKTHREAD thread = nullptr;

    bool operator==(const HookCall& other) const
    {
        return hook == other.hook && state == other.state && busRequests == other.busRequests;
    }
};
std::ostream& operator<<(std::ostream& out, const HookCall& call);

// Shared by the watched function devices and the test; reset by SetUp.
struct PowerWatch {
    std::mutex lock;  // guards calls and powerUpAnswers
    std::vector<HookCall> calls;
    std::deque<NTSTATUS> powerUpAnswers;   // each answers one PowerUp instead of the port
    std::atomic<bool> holdPowerUp{false};  // PowerUp waits for powerUpRelease
    KEVENT powerUpEntered;                 // notification: a held PowerUp is waiting
    KEVENT powerUpRelease;                 // notification

    std::vector<HookCall> Calls();
};
PowerWatch& Watch();

class PowerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs one instrument and returns its started function device.
    TmcFunctionDevice* PlugStarted();
    void Unplug();

    // host::SendPower to the plugged instrument's stack.
    NTSTATUS SendDevice(UCHAR minor, DEVICE_POWER_STATE state);
    NTSTATUS SendSystem(UCHAR minor, SYSTEM_POWER_STATE state);

    // Lets virtual time pass a millisecond at a time until done() holds.
    static void WaitUntil(const std::function<bool()>& done);

    PDRIVER_OBJECT mDriver = nullptr;
    std::unique_ptr<usbsim::UsbBus> mBus;
    usbsim::PluggedDevice mPlugged;
    bool mUnplugged = false;
};

}  // namespace powertest
