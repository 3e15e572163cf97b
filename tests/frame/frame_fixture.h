// The product driver loaded through the host's loader, and a device of the
// test's own above a test PDO: the frame's routing and services need a
// driver object (CreateDeviceObject uses gDriver's) and a device stack.
#pragma once

#include "frame/device_base.h"
#include "frame/lower_device_link.h"
#include "frame/pool_tag.h"
#include "frame/tmc_driver.h"
#include "host/core/host.h"
#include "host/io/host_io.h"
#include "host/reg/host_reg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// A DeviceBase with handlers for the routing tests: Read and DeviceControl
// complete at once (DeviceControl may first block until told to go on);
// Pnp and Power pass down, removal draining the remove lock first.
class TestDevice : public DeviceBase {
public:
    static constexpr ULONG kPoolTag = PoolTag("TDev");

    TestDevice();

    NTSTATUS Pnp(DeviceExtensionHeader* header, PIRP request) override;
    NTSTATUS Power(DeviceExtensionHeader* header, PIRP request) override;
    NTSTATUS Read(PIRP request) override;
    NTSTATUS DeviceControl(PIRP request) override;

    LowerDeviceLink link;
    std::atomic<int> reads{0};
    std::atomic<int> pnpRequests{0};
    std::atomic<int> powerRequests{0};
    // DeviceControl sets entered, then waits for proceed when blockControl is set.
    std::atomic<bool> blockControl{false};
    KEVENT entered;
    KEVENT proceed;
    // Set by the removal handler just before it drains the remove lock.
    KEVENT removing;
};

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A test device attached above a fresh test PDO.
    TestDevice* AttachTestDevice();
    // Detaches and deletes a device made by AttachTestDevice, and its PDO.
    void DestroyTestDevice(TestDevice* device);

    PDRIVER_OBJECT mDriverObject = nullptr;
    std::shared_ptr<host::TestPdo> mBus;
    PDEVICE_OBJECT mPdo = nullptr;
    int mNextInstance = 0;
};

std::string StatusText(NTSTATUS status);
