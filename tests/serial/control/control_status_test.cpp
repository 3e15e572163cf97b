// The reporting controls on an open COM port: comm status with the bytes
// in the receive ring and those staged in the link, the properties after a
// queue resize, the configuration size, and statistics that count only
// reads finished through the read queue.
#include "tests/serial/control/control_fixture.h"

#include <gmock/gmock.h>

namespace controltest {
namespace {

using StatusTest = ControlTest;

TEST_F(StatusTest, CommStatusCountsTheReceiveRingAndTheLinksStagedBytes)
{
    auto query = StartWrite("*IDN?\n");
    ASSERT_EQ(query->Wait(), STATUS_SUCCESS);
    AwaitAnswerInRing();
    auto partial = StartWrite("*IDN?");  // no terminator: it stays staged
    ASSERT_EQ(partial->Wait(), STATUS_SUCCESS);

    const auto status = Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS);
    EXPECT_EQ(status.Errors, 0u);
    EXPECT_EQ(status.HoldReasons, 0u);
    EXPECT_EQ(status.AmountInOutQueue, 5u);
    EXPECT_FALSE(status.EofReceived);
    EXPECT_FALSE(status.WaitForImmediate);

    SetTimeouts(kForever, 0, 0);
    auto read = StartRead(4096);
    ASSERT_EQ(read->Wait(), STATUS_SUCCESS);
    EXPECT_GT(read->Bytes(), 0u);
    EXPECT_EQ(status.AmountInInQueue, read->Bytes());
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInInQueue, 0u);
}

TEST_F(StatusTest, PropertiesShowTheClampedRingSizes)
{
    const SERIAL_QUEUE_SIZE sizes = {10, 200000};
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_QUEUE_SIZE, sizes), STATUS_SUCCESS);

    const Answer answer = Io(IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, 100);
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.information, 64u);
    EXPECT_THAT(std::vector<uint8_t>(answer.output.begin() + 64, answer.output.end()), ::testing::Each(kUnwritten));
    SERIAL_COMMPROP properties;
    std::memcpy(&properties, answer.output.data(), sizeof properties);
    EXPECT_EQ(properties.PacketLength, 64);
    EXPECT_EQ(properties.PacketVersion, 2);
    EXPECT_EQ(properties.ServiceMask, ULONG(SERIAL_SP_SERIALCOMM));
    EXPECT_EQ(properties.Reserved1, 0u);
    EXPECT_EQ(properties.MaxTxQueue, 0u);
    EXPECT_EQ(properties.MaxRxQueue, 0u);
    EXPECT_EQ(properties.MaxBaud, ULONG(SERIAL_BAUD_USER));
    EXPECT_EQ(properties.ProvSubType, ULONG(SERIAL_SP_RS232));
    EXPECT_EQ(properties.ProvCapabilities, 0xC7u);
    EXPECT_EQ(properties.SettableParams, 0x5Fu);
    EXPECT_EQ(properties.SettableBaud, 0x7FFFFu);
    EXPECT_EQ(properties.SettableData, 0x000F);
    EXPECT_EQ(properties.SettableStopParity, 0x1F07);
    EXPECT_EQ(properties.CurrentTxQueue, 128000u);
    EXPECT_EQ(properties.CurrentRxQueue, 128u);
    EXPECT_EQ(properties.ProvSpec1, 0u);
    EXPECT_EQ(properties.ProvSpec2, 0u);
    EXPECT_EQ(properties.ProvChar[0], 0);
}

TEST_F(StatusTest, ThereIsNoProviderConfiguration)
{
    const Answer answer = Io(IOCTL_SERIAL_CONFIG_SIZE, nullptr, 0, 8);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.information, 4u);
    EXPECT_THAT(std::vector<uint8_t>(answer.output.begin(), answer.output.begin() + 4), ::testing::Each(0));
}

// A read that waited for its bytes is counted; one the ring satisfied at
// once is not. Writes count the bytes they handed over.
TEST_F(StatusTest, StatisticsCountReadsFinishedThroughTheQueue)
{
    SetTimeouts(0, 0, 1000);
    auto waiting = StartRead(4096);
    auto query = StartWrite("*IDN?\n");
    ASSERT_EQ(query->Wait(), STATUS_SUCCESS);
    ASSERT_EQ(waiting->Wait(), STATUS_TIMEOUT);
    ASSERT_GT(waiting->Bytes(), 0u);

    auto again = StartWrite("*IDN?\n");
    ASSERT_EQ(again->Wait(), STATUS_SUCCESS);
    AwaitAnswerInRing();
    SetTimeouts(kForever, 0, 0);
    auto atOnce = StartRead(4096);
    ASSERT_EQ(atOnce->Wait(), STATUS_SUCCESS);
    ASSERT_GT(atOnce->Bytes(), 0u);

    const auto stats = Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS);
    EXPECT_EQ(stats.ReceivedCount, waiting->Bytes());
    EXPECT_EQ(stats.TransmittedCount, 12u);
    EXPECT_EQ(stats.FrameErrorCount, 0u);
    EXPECT_EQ(stats.SerialOverrunErrorCount, 0u);
    EXPECT_EQ(stats.BufferOverrunErrorCount, 0u);
    EXPECT_EQ(stats.ParityErrorCount, 0u);

    EXPECT_EQ(Io(IOCTL_SERIAL_CLEAR_STATS).status, STATUS_SUCCESS);
    const auto cleared = Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS);
    EXPECT_EQ(cleared.ReceivedCount, 0u);
    EXPECT_EQ(cleared.TransmittedCount, 0u);
}

}  // namespace
}  // namespace controltest
