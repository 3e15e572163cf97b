// A test driver whose devices do what each test tells them, stacked as the
// test builds them, and the small routines tests compose.
#pragma once

#include "host/core/host.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace iotest {

// What a device of the test driver does with each request that reaches it.
using Handler = std::function<NTSTATUS(PDEVICE_OBJECT device, PIRP irp)>;

// Lives in the device extension: the handler and the device below.
struct TestDevice {
    Handler handler;
    PDEVICE_OBJECT lower = nullptr;
};

inline TestDevice* DeviceOf(PDEVICE_OBJECT device)
{
    return *static_cast<TestDevice**>(device->DeviceExtension);
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// A completion routine whose body is a std::function (the context points at it).
struct Routine {
    std::function<NTSTATUS(PDEVICE_OBJECT device, PIRP irp)> body;
    static NTSTATUS Call(PDEVICE_OBJECT device, PIRP irp, PVOID context)
    {
        return static_cast<Routine*>(context)->body(device, irp);
    }
};

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
Handler CompleteWith(NTSTATUS status);
// Copies the location down, sets routine (on success, error and cancel) and calls the lower device.
NTSTATUS PassDownWith(PDEVICE_OBJECT device, PIRP irp, Routine* routine);
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp);  // skips its location

// Runs body on a new host thread; Join waits for it to end.
class TestThread {
public:
    explicit TestThread(std::function<void()> body);
    ~TestThread();
    void Join();
    bool Ended() const;

private:
    PKTHREAD mThread = nullptr;
};

// Waits virtual time: every other host thread runs until it blocks.
void Sleep(int milliseconds);

// Loads the test driver and builds stacks of its devices; TearDown takes
// them apart and unloads with the host's leak check.
class IoTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A device of the test driver, attached above below when given.
    PDEVICE_OBJECT NewDevice(Handler handler, PDEVICE_OBJECT below = nullptr, const char16_t* name = nullptr,
                             BOOLEAN exclusive = FALSE);
    void RemoveDevice(PDEVICE_OBJECT device);  // detaches and deletes it now

    PDRIVER_OBJECT mDriver = nullptr;
    std::vector<PDEVICE_OBJECT> mDevices;  // in creation order
};

// Turns capture mode on for a scope and hands back the rules that fired.
class CapturedViolations {
public:
    CapturedViolations();
    ~CapturedViolations();
    std::vector<std::string> Rules();              // takes what was captured so far
    std::vector<host::ViolationRecord> Records();  // the same, with caller and details

private:
    bool mTaken = false;
};

}  // namespace iotest
