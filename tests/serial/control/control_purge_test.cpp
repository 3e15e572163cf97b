// A purge of everything while a read waits for bytes and a write waits for
// room in a small transmit ring: both end cancelled, and the transmit ring
// is emptied unless "IgnorePurgeTxClear" keeps it.
#include "tests/serial/control/control_fixture.h"

namespace controltest {
namespace {

constexpr ULONG kSmallRing = 128;

class PurgeTest : public ControlTest, public ::testing::WithParamInterface<ULONG> {
protected:
    PurgeTest() { mPlugInSetUp = false; }
};

TEST_P(PurgeTest, EverythingWithARequestWaitingEachWay)
{
    const ULONG ignoreTxClear = GetParam();
    PlugAndOpen({porttest::Number(u"IgnorePurgeTxClear", ignoreTxClear)});
    const SERIAL_QUEUE_SIZE sizes = {4096, kSmallRing};
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_QUEUE_SIZE, sizes), STATUS_SUCCESS);
    SetTimeouts(0, 0, 0, 0, 0);  // neither waits with a time limit

    auto read = StartRead(100);
    // Far more than the link's staging and the ring hold: the rest waits.
    auto write = StartWrite(std::string(100000, 'A') + "\n");
    ASSERT_FALSE(write->Done());
    ASSERT_EQ(Opened().TxRing().Count(), kSmallRing);

    const ULONG mask = SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR;
    EXPECT_EQ(Set(IOCTL_SERIAL_PURGE, mask), STATUS_SUCCESS);
    EXPECT_EQ(read->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(write->Wait(), STATUS_CANCELLED);
    EXPECT_LT(write->Bytes(), 100001u);
    EXPECT_EQ(Opened().RxRing().Count(), 0u);
    if (ignoreTxClear != 0) {
        // Kept: the link may have moved some or all of them into its staging
        // meanwhile (it goes on taking bytes after a purge), but they are
        // still on this side of the wire until the command ends.
        EXPECT_GT(Opened().TxRing().Count() + Port()->Link()->PendingTransmitCount(), 0u);
    } else {
        EXPECT_EQ(Opened().TxRing().Count(), 0u);
    }

    // What is left ends as a command and goes out before the teardown
    // unplugs the instrument.
    auto end = StartWrite("\n");
    EXPECT_EQ(end->Wait(), STATUS_SUCCESS);
    SerialPort* port = Port();
    for (int ms = 0; PortProbe::Open(port)->TxRing().Count() != 0 || port->Link()->PendingTransmitCount() != 0; ms++) {
        ASSERT_LT(ms, 5000) << "the transmit side drains";
        Sleep(1);
    }
}

INSTANTIATE_TEST_SUITE_P(IgnorePurgeTxClear, PurgeTest, ::testing::Values(0u, 1u),
                         [](const auto& info) { return info.param != 0 ? "Set" : "Clear"; });

}  // namespace
}  // namespace controltest
