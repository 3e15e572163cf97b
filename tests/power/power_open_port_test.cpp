// The system sleeps and wakes while an application holds the COM port
// open: the streams stop (no transfer of the link stays on the bus) and
// start again, and the same handle is answered after the wake.
#include "tests/port/port_fixture.h"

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
