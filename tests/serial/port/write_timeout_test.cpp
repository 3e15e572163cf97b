// Writes that end while part of their bytes have left them: the link is
// busy with a command whose bulk-OUT transfer the bus holds (the link gives
// up on it after 500 ms), so the transmit ring fills and stays full. A write
// ends at its total time-out, or is cancelled by the device going away,
// with the bytes it moved into the ring and the link.
#include "tests/serial/port/port_fixture.h"

#include <gmock/gmock.h>

namespace porttest {
namespace {

constexpr ULONG kCtsHandshake = 0x08;  // SERIAL_CTS_HANDSHAKE
constexpr ULONG kSmallQueue = 128;
// The command the link takes first: five bytes, then it sends and waits.
const std::string kCommand = "*CLS\n";

class StuckWriteTest : public OpenPortTest {
protected:
    StuckWriteTest() { mPlugInSetUp = false; }
    // CTS is off (DefaultLineState 0), so flow control holds the transmit
    // ring once the CTS handshake is set.
    void PlugSmallRingAndHoldTheLink(std::vector<Preset> presets)
    {
        presets.push_back(Number(u"UseCtsDsrFlowControl", 1));
        PlugAndOpen(presets);
        SERIAL_QUEUE_SIZE sizes = {kSmallQueue, kSmallQueue};
        ASSERT_TRUE(Control(IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, sizeof sizes));
        mPlugged.front().port->HoldCompletions(usbsim::kTmcBulkOut, true);
    }
    void HoldByFlowControl()
    {
        SERIAL_HANDFLOW handflow = {kCtsHandshake, 0, 0, 0};
        ASSERT_TRUE(Control(IOCTL_SERIAL_SET_HANDFLOW, &handflow, sizeof handflow));
    }
};

struct StuckWriteCase {
    const char* name;
    std::string write;
    ULONG multiplier;
    ULONG constant;
    bool thenFlowControl;  // CTS flow control holds what the link would take after its 500 ms
    uint64_t endsAtMs;
    size_t bytes;
};

class StuckWrite : public StuckWriteTest, public ::testing::WithParamInterface<StuckWriteCase> {};

TEST_P(StuckWrite, TimesOutWithTheBytesItMoved)
{
    const StuckWriteCase& c = GetParam();
    PlugSmallRingAndHoldTheLink({});
    SetTimeouts(0, 0, 0, c.multiplier, c.constant);
    const uint64_t start = NowMs();
    auto write = StartWrite(c.write);
    if (c.thenFlowControl) {
        HoldByFlowControl();
    }
    EXPECT_EQ(write->Wait(), STATUS_TIMEOUT);
    EXPECT_EQ(write->EndedAtMs() - start, c.endsAtMs);
    EXPECT_EQ(write->Bytes(), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, StuckWrite,
    ::testing::Values(
        // 5 bytes in the link, 128 in the ring: 1 x 200 + 100 ms.
        StuckWriteCase{"WhileTheLinkSends", kCommand + std::string(195, 'X'), 1, 100, false, 300, 133},
        // 10 x 200 + 2000 ms: the link is free again after 500 ms, but
        // the flow control holds the ring.
        StuckWriteCase{"LongAfterTheLinkIsFree", kCommand + std::string(195, 'X'), 10, 2000, true, 4000, 133}),
    [](const auto& info) { return std::string(info.param.name); });

// The device goes while a write is half moved and held: it ends cancelled
// with the bytes it had moved, in either mode.
class UnpluggedWrite : public StuckWriteTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnpluggedWrite, IsCancelledWithTheBytesItMoved)
{
    PlugSmallRingAndHoldTheLink({Number(u"StaticDeviceObject", GetParam() ? 1 : 0)});
    SetTimeouts(0, 0, 0, 0, 0);
    auto write = StartWrite(kCommand + std::string(195, 'X'));
    HoldByFlowControl();
    Sleep(1000);
    ASSERT_FALSE(write->Done());
    Unplug(mPlugged.front());
    EXPECT_EQ(write->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(write->Bytes(), kCommand.size() + kSmallQueue);
}

INSTANTIATE_TEST_SUITE_P(Modes, UnpluggedWrite, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Static" : "Dynamic"); });

}  // namespace
}  // namespace porttest
