// Writes on the virtual clock: done when the last byte is in the transmit
// ring, larger than the ring, timed out with bytes moved, without a limit,
// of length 0, and held by a device that is away while the port pretends to
// send.
#include "port_fixture.h"

namespace {

using WriteQueueTest = PortTest;

TEST_F(WriteQueueTest, CompletesWhenItsLastByteIsInTheRing)
{
    auto write = Write(10);
    ASSERT_TRUE(write->Done());
    EXPECT_EQ(write->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(write->Wait().information, 10u);
    EXPECT_EQ(port->txRing.Count(), 10u) << "still waiting for the link";
    EXPECT_EQ(port->settings.TransmittedCount, 10u);
}

TEST_F(WriteQueueTest, AWriteLargerThanTheRingCompletesWhenTheLinkMadeRoom)
{
    ASSERT_TRUE(port->txRing.Allocate(16));
    auto write = Write(40);
    auto behind = Write(10);
    EXPECT_EQ(port->txRing.Count(), 16u);
    Transmit(16);
    EXPECT_FALSE(write->Done());
    Transmit(16);
    EXPECT_EQ(write->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(write->Wait().information, 40u);
    EXPECT_FALSE(behind->Done()) << "the last 8 of the first write went in first, then 8 of the second";
    Transmit(8);
    EXPECT_EQ(behind->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(port->txRing.Count(), 10u);
    EXPECT_EQ(port->settings.TransmittedCount, 50u);
}

TEST_F(WriteQueueTest, AStuckWriteTimesOutWithTheBytesAlreadyMoved)
{
    ASSERT_TRUE(port->txRing.Allocate(40));
    const ULONGLONG start = NowMs();
    auto write = Write(100);
    EXPECT_EQ(WaitMs(*write, start), 2000u + 10 * 100);
    EXPECT_EQ(write->Wait().status, STATUS_TIMEOUT);
    EXPECT_EQ(write->Wait().information, 40u);
    EXPECT_EQ(port->settings.TransmittedCount, 40u);
}

TEST_F(WriteQueueTest, WithoutWriteTimeoutsAStuckWriteWaitsUntilCancelled)
{
    SetTimeouts({0, 10, 2000, 0, 0});
    ASSERT_TRUE(port->txRing.Allocate(16));
    auto write = Write(40);
    Sleep(10 * 24 * 3600 * 1000ULL);
    EXPECT_FALSE(write->Done());
    EXPECT_TRUE(write->Cancel());
    EXPECT_EQ(write->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(write->Wait().information, 0u);
}

TEST_F(WriteQueueTest, AZeroLengthWriteCompletesAtTheNextPass)
{
    auto write = Write(0);
    ASSERT_TRUE(write->Done());
    EXPECT_EQ(write->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(write->Wait().information, 0u);
}

TEST_F(WriteQueueTest, WithTheDeviceAwayThePortPretendsToSendAtTheBaudRate)
{
    const struct {
        const char* name;
        ULONG disConWriteMode;
        ULONG baudRate;
        ULONG elapsed;
        NTSTATUS status;
        ULONG information;
    } cases[] = {
        {"96 bytes at 9600 baud", 1, 9600, 100, STATUS_SUCCESS, 96},
        {"baud rate 0", 1, 0, 20, STATUS_SUCCESS, 96},
        {"no pretending: the write time-outs", 0, 9600, 2000 + 10 * 96, STATUS_TIMEOUT, 0},
    };
    port->txRing.Free();  // no link: nothing leaves the write
    for (const auto& c : cases) {
        Locked([&] {
            port->linkStarted = false;
            port->disConWriteMode = c.disConWriteMode;
            port->settings.baudRate = c.baudRate;
        });
        const ULONG signals = port->txEmptySignals;
        const ULONGLONG start = NowMs();
        auto write = Write(96);
        EXPECT_EQ(WaitMs(*write, start), c.elapsed) << c.name;
        EXPECT_EQ(write->Wait().status, c.status) << c.name;
        EXPECT_EQ(write->Wait().information, c.information) << c.name;
        EXPECT_EQ(port->txEmptySignals, signals + 1) << c.name << ": the transmit side is empty after it";
    }
}

}  // namespace
