// Writes and flushes through the COM port: completion once the last byte
// is in the transmit ring, writes larger than the ring, write time-outs,
// the pretended transmission of a static port whose device is away, flush
// at once, at drain or after five seconds, CTS/DSR gating, empty writes.
#include "tests/serial/port/port_fixture.h"

#include <gmock/gmock.h>

namespace porttest {
namespace {

constexpr ULONG kCtsHandshake = 0x08;  // SERIAL_CTS_HANDSHAKE
const Preset kStatic = Number(u"StaticDeviceObject", 1);

class WriteTest : public OpenPortTest {
protected:
    WriteTest() { mPlugInSetUp = false; }
    // FlushFileBuffers, overlapped: the time it took.
    NTSTATUS FlushTakes(uint64_t* ms)
    {
        const uint64_t start = NowMs();
        const BOOL ok = FlushFileBuffers(mHandle);
        *ms = NowMs() - start;
        return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    size_t BulkOutTransfers()
    {
        size_t n = 0;
        for (const usbsim::UrbEvent& event : mBus->Trace().Events()) {
            n += event.stage == usbsim::UrbStage::Submitted &&
                 event.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && (event.endpoint & 0x80) == 0;
        }
        return n;
    }
};

TEST_F(WriteTest, CompletesWhenItsLastByteIsInTheRing)
{
    PlugAndOpen();
    auto write = StartWrite("*CLS\n");
    EXPECT_EQ(write->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(write->Bytes(), 5u);
    EXPECT_EQ(write->EndedAtMs(), NowMs()) << "at once";
}

TEST_F(WriteTest, WriteLargerThanTheRingCompletesAsTheLinkTakesIt)
{
    PlugAndOpen();
    SERIAL_QUEUE_SIZE sizes = {128, 128};
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, sizeof sizes));
    std::string commands;
    while (commands.size() < 400) {
        commands += "*CLS\n";
    }
    auto write = StartWrite(commands);
    EXPECT_EQ(write->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(write->Bytes(), commands.size());
}

// Flow control holds every byte: the write ends at its total time-out,
// 2000 + 10 x 100 ms, with what was moved, and nothing reaches the wire.
TEST_F(WriteTest, HeldByFlowControlTheWriteTimesOutAndNothingIsSent)
{
    PlugAndOpen({Number(u"UseCtsDsrFlowControl", 1)});
    SERIAL_HANDFLOW handflow = {kCtsHandshake, 0, 0, 0};
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_HANDFLOW, &handflow, sizeof handflow));
    const size_t sentBefore = BulkOutTransfers();
    const uint64_t start = NowMs();
    auto write = StartWrite(std::string(99, 'A') + "\n");
    EXPECT_EQ(write->Wait(), STATUS_TIMEOUT);
    EXPECT_EQ(write->EndedAtMs() - start, 3000u);
    EXPECT_EQ(write->Bytes(), 0u);
    EXPECT_EQ(BulkOutTransfers(), sentBefore);
}

TEST_F(WriteTest, WithoutTimeoutsAHeldWriteWaits)
{
    PlugAndOpen({Number(u"UseCtsDsrFlowControl", 1)});
    SERIAL_HANDFLOW handflow = {kCtsHandshake, 0, 0, 0};
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_HANDFLOW, &handflow, sizeof handflow));
    SetTimeouts(0, 0, 0, 0, 0);
    auto write = StartWrite("*CLS\n");
    Sleep(60000);
    EXPECT_FALSE(write->Done());
    EXPECT_TRUE(write->Cancel());
    EXPECT_EQ(write->Wait(), STATUS_CANCELLED);
}

// A static port whose device is away pretends to send at the baud rate:
// 96 bytes at 9600 baud take 100 ms; baud 0 takes 20 ms.
TEST_F(WriteTest, DeviceAwayWritesCountAsSentAtTheBaudRate)
{
    PlugAndOpen({kStatic, Number(u"DisConWriteMode", 1)});
    Unplug(mPlugged.front());
    const struct {
        ULONG baud;
        uint64_t ms;
    } cases[] = {{9600, 100}, {0, 20}};
    for (const auto& c : cases) {
        SERIAL_BAUD_RATE baud = {c.baud};
        ASSERT_TRUE(Control(IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud));
        const uint64_t start = NowMs();
        auto write = StartWrite(std::string(96, 'x'));
        EXPECT_EQ(write->Wait(), STATUS_SUCCESS);
        EXPECT_EQ(write->Bytes(), 96u);
        EXPECT_EQ(write->EndedAtMs() - start, c.ms) << c.baud;
    }
}

TEST_F(WriteTest, FlushAtOnceWhenEmptyAtTheDrainOrAfterFiveSeconds)
{
    PlugAndOpen();
    uint64_t ms = 0;
    EXPECT_EQ(FlushTakes(&ms), STATUS_SUCCESS);
    EXPECT_EQ(ms, 0u) << "nothing to send";

    // Text without its terminator waits in the link for the rest.
    auto partial = StartWrite("*CLS");
    ASSERT_EQ(partial->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(FlushTakes(&ms), STATUS_SUCCESS);
    EXPECT_EQ(ms, 5000u) << "never drained: the limit";

    bool flushed = false;
    uint64_t flushedAt = 0;
    PKTHREAD flusher = host::StartThread(host::ThreadKind::User, "flusher", [&] {
        flushed = FlushFileBuffers(mHandle);
        flushedAt = NowMs();
    });
    Sleep(1000);
    EXPECT_FALSE(flushed);
    const uint64_t drainAt = NowMs();
    auto rest = StartWrite("\n");
    ASSERT_EQ(rest->Wait(), STATUS_SUCCESS);
    host::JoinThread(flusher);
    EXPECT_TRUE(flushed);
    EXPECT_LT(flushedAt - drainAt, 1000u) << "when the link had sent the command";
}

TEST_F(WriteTest, ZeroLengthWriteCompletesWithNothingAndLeavesTxEmpty)
{
    PlugAndOpen();
    auto write = StartWrite("");
    EXPECT_EQ(write->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(write->Bytes(), 0u);
    EXPECT_EQ(KeReadStateEvent(&PortProbe::TxEmptyEvent(Port())), 1) << "an empty write does not clear it";
}

}  // namespace
}  // namespace porttest
