// The system sleeps and wakes while an application holds the COM port
// open: the streams stop (no transfer of the link stays on the bus) and
// start again, and the same handle is answered after the wake.
#include "tests/serial/port/port_fixture.h"

#include <gmock/gmock.h>

namespace porttest {
namespace {

constexpr ULONG kAll = 0xFFFFFFFF;  // with a total: return as soon as a byte is there

class SleepWithHandleTest : public OpenPortTest {
protected:
    std::string Identify()
    {
        SetTimeouts(kAll, kAll, 5000);
        auto write = StartWrite("*IDN?\n");
        if (write->Wait() != STATUS_SUCCESS) {
            return {};
        }
        auto read = StartRead(100);
        read->Wait();
        return read->Data();
    }
};

TEST_F(SleepWithHandleTest, StreamsStopForTheSleepAndTheHandleIsAnsweredAfterTheWake)
{
    const std::shared_ptr<usbsim::BusPort> bus = mPlugged.front().port;
    ASSERT_THAT(Identify(), ::testing::StartsWith("Zorvsim,"));
    ASSERT_GT(bus->Outstanding(), 0u) << "the streams keep transfers on the bus";

    ASSERT_EQ(host::Suspend().status, STATUS_SUCCESS);
    EXPECT_EQ(FunctionDevice(mPlugged.front().pdo)->CurrentDevicePowerState(), PowerDeviceD3);
    EXPECT_EQ(bus->Outstanding(), 0u) << "asleep, the link has nothing on the bus";

    ASSERT_EQ(host::Resume().status, STATUS_SUCCESS);
    EXPECT_EQ(FunctionDevice(mPlugged.front().pdo)->CurrentDevicePowerState(), PowerDeviceD0);
    EXPECT_GT(bus->Outstanding(), 0u);
    EXPECT_THAT(Identify(), ::testing::StartsWith("Zorvsim,"));
}

}  // namespace
}  // namespace porttest

namespace porttest {
namespace {

// A port whose device is stopped keeps its handle; a power-up then has no
// streams to restart and sends the link nothing (no request of its own),
// and the start that follows brings the handle back.
TEST_F(SleepWithHandleTest, PowerUpOfAStoppedPortRestartsNothingAndTheStartBringsTheHandleBack)
{
    const PDEVICE_OBJECT pdo = mPlugged.front().pdo;
    const std::shared_ptr<usbsim::BusPort> bus = mPlugged.front().port;
    ASSERT_EQ(host::SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(host::SendPnp(pdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_FALSE(Port()->LinkStarted());

    POWER_STATE power;
    power.DeviceState = PowerDeviceD3;
    ASSERT_EQ(host::SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, power), STATUS_SUCCESS);
    const uint64_t requestsBefore = host::CallCount("IoAllocateIrp");
    power.DeviceState = PowerDeviceD0;
    ASSERT_EQ(host::SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, power), STATUS_SUCCESS);
    EXPECT_EQ(FunctionDevice(pdo)->CurrentDevicePowerState(), PowerDeviceD0);
    EXPECT_EQ(host::CallCount("IoAllocateIrp"), requestsBefore) << "nothing sent to the stopped link";
    EXPECT_EQ(bus->Outstanding(), 0u);

    ASSERT_EQ(host::SendPnp(pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(Port()->LinkStarted());
    EXPECT_THAT(Identify(), ::testing::StartsWith("Zorvsim,"));
}

}  // namespace
}  // namespace porttest
