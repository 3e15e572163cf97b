// What an application sees through the COM port when something goes wrong
// on the way: a read cancelled while it holds answer bytes.
#include "tests/serial/port/port_fixture.h"

namespace porttest {
namespace {

constexpr char kIdentity[] = "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n";

class DeviceFaultTest : public OpenPortTest {
protected:
    SERIALPERF_STATS Stats()
    {
        SERIALPERF_STATS stats = {};
        EXPECT_TRUE(Control(IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof stats));
        return stats;
    }
};

// The read waits to be filled (no time-out); the answer's bytes went from
// the ring into it. Its owner cancels it: the bytes come back to the
// caller and are counted, and the next answer follows them.
TEST_F(DeviceFaultTest, ACancelledReadGivesTheBytesItHolds)
{
    SetTimeouts(0, 0, 0);
    auto read = StartRead(4096);
    ASSERT_EQ(StartWrite("*IDN?\n")->Wait(), STATUS_SUCCESS);
    WaitUntil([&] { return Port()->rxRing.Count() == 0 && Port()->Link()->PendingTransmitCount() == 0; });
    Sleep(50);
    ASSERT_FALSE(read->Done());
    ASSERT_TRUE(read->Cancel());
    EXPECT_EQ(read->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read->Data(), kIdentity) << "the answer's first bytes, all of them";
    EXPECT_EQ(Stats().ReceivedCount, sizeof kIdentity - 1);

    // A read that holds nothing is cancelled as before.
    auto empty = StartRead(16);
    ASSERT_TRUE(empty->Cancel());
    EXPECT_EQ(empty->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(empty->Bytes(), 0u);
    EXPECT_EQ(Identify(), kIdentity);
}

}  // namespace
}  // namespace porttest
