// The fault hooks: stalls, unanswered and late control requests, corrupted
// answer headers, answers split into parts, ignored and delayed answer
// requests, and unplugging at each chosen point.
#include "tests/usbsim/fixture.h"

namespace usbsim::test {
namespace {

TEST(StallFaultTest, StallsTheNextTransferAndHoldsTheHaltUntilCleared)
{
    for (uint8_t endpoint : {kTmcBulkIn, kTmcBulkOut}) {
        Host host;
        // The fault only arms the endpoint. It is not halted until a transfer reaches it, which
        // the next check confirms.
        host.device.EditFaults([&](Faults& f) { f.stallNextTransfer = {endpoint}; });
        EXPECT_FALSE(host.device.EndpointHalted(endpoint));
        // On bulk OUT the command itself meets the stall. On bulk IN the command is taken and the
        // stall first shows when the answer is read.
        ASSERT_EQ(host.Send("*IDN?\n"), endpoint == kTmcBulkOut ? OutStatus::Stall : OutStatus::Ack);
        if (endpoint == kTmcBulkIn) {
            ASSERT_EQ(host.Request(), OutStatus::Ack);
            EXPECT_EQ(host.device.DataIn(endpoint, 0).status, PacketStatus::Stall);
            // The list held one entry, already used by the first read, so the second stall comes
            // from the halt.
            EXPECT_EQ(host.device.DataIn(endpoint, 0).status, PacketStatus::Stall);
        } else {
            EXPECT_EQ(host.Send("*IDN?\n"), OutStatus::Stall);
        }
        EXPECT_TRUE(host.device.EndpointHalted(endpoint));
        // CLEAR_FEATURE(ENDPOINT_HALT) names the endpoint in wIndex. Until it is sent, each
        // further transfer on that endpoint stalls.
        host.Control(kStandardEndpointOut, kClearFeature, kFeatureEndpointHalt, endpoint, 0);
        if (endpoint == kTmcBulkOut) {
            ASSERT_EQ(host.Send("*IDN?\n"), OutStatus::Ack) << "the stalled command was not taken";
        }
        // For bulk IN this is a second request for the same command: the stall did not cost the
        // device its answer, so the command is not sent again.
        ASSERT_EQ(host.Request(), OutStatus::Ack);
        EXPECT_EQ(Text(host.ReadAnswer().payload).substr(0, 8), "Zorvsim,");
    }
}

TEST(ControlFaultTest, UnansweredAndStalledRequestsAreUsedUpOnceEach)
{
    Host host;
    // Entries match on request type and request code together, so the GET_DESCRIPTOR below passes
    // untouched. GET_CAPABILITIES is in both lists and meets the unanswered entry first, then the
    // stalled one, and is answered the third time.
    host.device.EditFaults([](Faults& f) {
        f.unansweredControl = {{kClassInterfaceIn, tmc::kGetCapabilities}};
        f.stalledControl = {{kClassEndpointIn, tmc::kInitiateAbortBulkIn}, {kClassInterfaceIn, tmc::kGetCapabilities}};
    });
    EXPECT_EQ(host.Control(kStandardIn, kGetDescriptor, kDeviceDescriptor << 8, 0, 18).status, ControlStatus::Ack);
    EXPECT_EQ(host.Control(kClassInterfaceIn, tmc::kGetCapabilities, 0, 0, 24).status, ControlStatus::NoResponse);
    EXPECT_EQ(host.Control(kClassInterfaceIn, tmc::kGetCapabilities, 0, 0, 24).status, ControlStatus::Stall);
    EXPECT_EQ(host.Control(kClassInterfaceIn, tmc::kGetCapabilities, 0, 0, 24).status, ControlStatus::Ack);
    EXPECT_EQ(host.Control(kClassEndpointIn, tmc::kInitiateAbortBulkIn, 1, kTmcBulkIn, 2).status, ControlStatus::Stall);
    EXPECT_EQ(host.Control(kClassEndpointIn, tmc::kInitiateAbortBulkIn, 1, kTmcBulkIn, 2).status, ControlStatus::Ack);
}

TEST(ControlFaultTest, DelayTravelsWithEveryAnswer)
{
    Host host;
    host.device.EditFaults([](Faults& f) { f.controlDelayMs = 600; });
    // The delay is only reported in the reply and the test does not wait; it is left to the caller
    // to let that time pass.
    EXPECT_EQ(host.Control(kClassInterfaceIn, tmc::kGetCapabilities, 0, 0, 24).delayMs, 600u);
    EXPECT_EQ(host.Control(kClassInterfaceIn, tmc::kIndicatorPulse, 0, 0, 1).delayMs, 600u);
}

struct BadHeaderCase {
    const char* name;
    BadHeader kind;
    size_t length;          // of the transfer
    uint32_t transferSize;  // as the header claims
    uint8_t msgId;
    // Whether the header carries the tag of the request. Like transferSize, it is compared only
    // when at least 12 bytes arrived.
    bool tagEchoed;
};

class BadHeaderTest : public ::testing::TestWithParam<BadHeaderCase> {};

// "*OPC?" answers "1\n": 2 payload bytes, a 16-byte transfer.
TEST_P(BadHeaderTest, CorruptsOneAnswerOnly)
{
    Host host;
    // One entry corrupts one answer, so the query at the end of the test must get a correct header
    // again.
    host.device.EditFaults([](Faults& f) { f.badHeaders = {GetParam().kind}; });
    ASSERT_EQ(host.Send("*OPC?\n"), OutStatus::Ack);
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    InTransfer bad = host.Read(kTmcBulkIn, 1024);
    ASSERT_EQ(bad.bytes.size(), GetParam().length);
    tmc::BulkHeader header{};
    // ShortTransfer delivers 8 bytes, fewer than a header. The bounded copy leaves the rest of the
    // zeroed header as it was, and MsgID, the first byte, can still be compared.
    std::memcpy(&header, bad.bytes.data(), std::min(bad.bytes.size(), sizeof header));
    if (GetParam().length >= 12) {
        EXPECT_EQ(Copy(header.TransferSize), GetParam().transferSize);
        EXPECT_EQ(header.bTag == host.lastTag, GetParam().tagEchoed);
    }
    EXPECT_EQ(header.MsgID, GetParam().msgId);
    EXPECT_EQ(host.Query("*OPC?\n"), "1\n") << "the next answer is sound";
}

// The transfer is 12 header bytes, 2 payload bytes and 2 of padding, so a claim of 5 is one more
// than the 4 bytes after the header. 0xFFFFFFF8 plus 12 wraps to 4 in 32 bits, which defeats a
// length check done in that width.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BadHeaderTest,
    ::testing::Values(BadHeaderCase{"TransferSizePastEnd", BadHeader::TransferSizePastEnd, 16, 5, 2, true},
                      BadHeaderCase{"HugeTransferSize", BadHeader::HugeTransferSize, 16, 0xFFFFFFF8u, 2, true},
                      BadHeaderCase{"ShortTransfer", BadHeader::ShortTransfer, 8, 0, 2, true},
                      BadHeaderCase{"WrongTag", BadHeader::WrongTag, 16, 2, 2, false},
                      BadHeaderCase{"WrongMsgId", BadHeader::WrongMsgId, 16, 2, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnswerFaultTest, SplitAnswerComesInPartsWithEomOnTheLast)
{
    Host host;
    // The answer to "*IDN?" has 49 characters, so parts of 16 give 16, 16, 16 and 1.
    host.device.EditFaults([](Faults& f) { f.answerPartBytes = 16; });
    ASSERT_EQ(host.Send("*IDN?\n"), OutStatus::Ack);
    std::string joined;
    std::vector<uint32_t> sizes;
    bool eom = false;
    // The limit of ten parts ends the loop if the device never sets EOM.
    while (!eom && sizes.size() < 10) {
        ASSERT_EQ(host.Request(), OutStatus::Ack);
        Answer answer = host.ReadAnswer();
        sizes.push_back(Copy(answer.header.TransferSize));
        joined += Text(answer.payload);
        eom = answer.Eom();
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{16, 16, 16, 1}));
    EXPECT_EQ(joined, "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");
}

TEST(AnswerFaultTest, IgnoredRequestLeavesNothingInProgress)
{
    Host host;
    // The request is acknowledged on the wire and then dropped. The answer stays queued, so the
    // second request below still gets it.
    host.device.EditFaults([](Faults& f) { f.ignoredAnswerRequests = 1; });
    ASSERT_EQ(host.Send("*OPC?\n"), OutStatus::Ack);
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    EXPECT_EQ(host.device.DataIn(kTmcBulkIn, 0).status, PacketStatus::Nak);
    ControlReply abort = host.Control(kClassEndpointIn, tmc::kInitiateAbortBulkIn, host.lastTag, kTmcBulkIn, 2);
    // Failed means that nothing is in progress: the ignored request must not leave its tag behind
    // as a running transfer.
    EXPECT_EQ(abort.data[0], tmc::kStatusFailed);
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    EXPECT_EQ(Text(host.ReadAnswer().payload), "1\n");
}

TEST(AnswerFaultTest, DelayedAnswerIsReadyAtItsTimeAndSaysSo)
{
    Host host;
    host.device.EditFaults([](Faults& f) { f.answerDelayMs = 250; });
    host.now = 1000;
    ASSERT_EQ(host.Send("*OPC?\n"), OutStatus::Ack);
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    // The due time counts from the request: 1000 + 250 = 1250.
    EXPECT_EQ(host.device.NextEventMs(), std::optional<Milliseconds>(1250));
    host.now = 1249;
    EXPECT_EQ(host.device.DataIn(kTmcBulkIn, host.now).status, PacketStatus::Nak);
    // Polling the endpoint early must not announce the answer either; the listener hears of it
    // only when Service runs at the due time.
    EXPECT_TRUE(host.listener.ready.empty());
    host.now = 1250;
    host.device.Service(host.now);
    EXPECT_EQ(host.listener.ready, std::vector<uint8_t>{kTmcBulkIn});
    // Once the answer is ready no timer may remain, or the bus would keep waking up for it.
    EXPECT_FALSE(host.device.NextEventMs().has_value());
    EXPECT_EQ(Text(host.ReadAnswer().payload), "1\n");
}

struct VanishCase {
    const char* name;
    VanishPoint point;
};

class VanishTest : public ::testing::TestWithParam<VanishCase> {};

// A query and its answer, with the device set to vanish at one point of it.
TEST_P(VanishTest, GoneFromThatPointOnAndBackAfterReattach)
{
    Host host;
    const VanishPoint point = GetParam().point;
    // Leaves a nonzero register behind, so that the 0 read after the reattach proves that the
    // state was reset.
    ASSERT_EQ(host.Send("*ESE 9\n"), OutStatus::Ack);
    // The request and the time are filled in for each case, but only the one that belongs to the
    // chosen point takes effect.
    host.device.EditFaults([&](Faults& f) {
        f.vanish = point;
        f.vanishRequest = {kClassInterfaceIn, tmc::kGetCapabilities};
        f.vanishAtMs = 40;
    });

    // The steps run in the order of a real query, each only while the device is still there, so
    // the chosen point decides how far the sequence gets. The clock stays at 10, before the 40 ms
    // of AtTime.
    bool gone = false;
    std::vector<PacketStatus> packets;
    host.now = 10;
    gone = host.Send("DATA:BLOC? 1000\n") == OutStatus::Gone;
    if (!gone)
        gone = host.Control(kClassInterfaceIn, tmc::kGetCapabilities, 0, 0, 24).status == ControlStatus::Gone;
    if (!gone)
        gone = host.Request() == OutStatus::Gone;
    // Two reads are needed for AfterAnswerPacket: the first still returns data and the second
    // finds the device gone.
    for (int i = 0; i < 2 && !gone; ++i) {
        PacketStatus status = host.device.DataIn(kTmcBulkIn, host.now).status;
        packets.push_back(status);
        gone = status == PacketStatus::Gone;
    }
    // Only AtTime gets here. The device is still attached when serviced at 39 and gone at 40, so
    // the due time itself counts as reached.
    if (!gone) {
        EXPECT_EQ(point, VanishPoint::AtTime);
        EXPECT_EQ(host.device.NextEventMs(), std::optional<Milliseconds>(40));
        host.device.Service(39);
        EXPECT_TRUE(host.device.Attached());
        host.device.Service(40);
    }
    EXPECT_FALSE(host.device.Attached());
    EXPECT_EQ(host.listener.detached, 1);
    if (point == VanishPoint::AfterAnswerPacket) {
        EXPECT_EQ(packets, (std::vector<PacketStatus>{PacketStatus::Data, PacketStatus::Gone}));
    }
    EXPECT_EQ(host.Send("*CLS\n"), OutStatus::Gone);
    EXPECT_EQ(host.Control(kStandardIn, kGetDescriptor, kDeviceDescriptor << 8, 0, 18).status, ControlStatus::Gone);

    // Plugged in again: powered up afresh, the hook spent.
    host.device.Attach(host.now);
    // The new attachment starts unconfigured, so the configuration is selected again, as the Host
    // constructor does after its own Attach.
    ASSERT_EQ(host.Control(kStandardOut, kSetConfiguration, 1, 0, 0).status, ControlStatus::Ack);
    // ESE is back to 0, and ESR reads 128, the power-on bit (bit 7) of IEEE 488.2.
    EXPECT_EQ(host.Query("*ESE?;*ESR?\n"), "0;128\n");
    // Still one: the commands after the reattach did not make the device vanish a second time.
    EXPECT_EQ(host.listener.detached, 1);
}

INSTANTIATE_TEST_SUITE_P(Points, VanishTest,
                         ::testing::Values(VanishCase{"OnCommandMessage", VanishPoint::OnCommandMessage},
                                           VanishCase{"OnControlRequest", VanishPoint::OnControlRequest},
                                           VanishCase{"OnAnswerRequest", VanishPoint::OnAnswerRequest},
                                           VanishCase{"AfterAnswerPacket", VanishPoint::AfterAnswerPacket},
                                           VanishCase{"AtTime", VanishPoint::AtTime}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usbsim::test
