// What a device may do that once silenced the link: a halted bulk OUT, a
// bulk IN reader left with nothing in flight, a service request behind an
// answer that never ends. After each, the next query gets its own answer.
#include "tests/tmc/link/link_harness.h"

#include "host/core/core.h"

#include <gtest/gtest.h>

namespace linktest {
namespace {

constexpr const char* kIdentity = "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n";

// Index of the first record at or after from that matches, or trace.size().
size_t Find(const std::vector<UrbRecord>& trace, size_t from, const std::function<bool(const UrbRecord&)>& match)
{
    for (size_t i = from; i < trace.size(); i++) {
        if (match(trace[i])) {
            return i;
        }
    }
    return trace.size();
}

bool IsReset(const UrbRecord& urb, uint8_t endpoint)
{
    return urb.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL && urb.setup.wIndex == endpoint;
}

bool IsBulkOut(const UrbRecord& urb)
{
    return urb.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && urb.endpoint == usbsim::kTmcBulkOut;
}

TEST(LinkRecovery, AHaltedBulkOutIsResetBeforeTheNextCommand)
{
    LinkHarness harness;
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    harness.ClearTrace();
    harness.device->EditFaults([](usbsim::Faults& f) { f.stallNextTransfer = {usbsim::kTmcBulkOut}; });
    ASSERT_TRUE(harness.Send("*CLS\n"));  // refused with a STALL: the command is lost, the link is not
    EXPECT_EQ(harness.Query("*IDN?\n"), kIdentity);
    EXPECT_EQ(harness.Query("*ESE?\n"), "0\n");

    const std::vector<UrbRecord> trace = harness.Trace();
    const size_t failed = Find(trace, 0, IsBulkOut);
    ASSERT_LT(failed, trace.size());
    EXPECT_NE(trace[failed].status, STATUS_SUCCESS);
    const size_t reset = Find(trace, failed, [](const UrbRecord& u) { return IsReset(u, usbsim::kTmcBulkOut); });
    const size_t next = Find(trace, failed + 1, IsBulkOut);
    EXPECT_LT(reset, next) << "CLEAR_FEATURE(ENDPOINT_HALT) on bulk OUT before the next message";
    EXPECT_EQ(trace[next].status, STATUS_SUCCESS);
    EXPECT_TRUE(host::EventLogEntries().empty()) << "the worker logs nothing";
}

// The reader's first reads cannot be sent, or its pipe reset at open fails:
// it tries again after half a second instead of never reading.
TEST(LinkRecovery, AReaderWithNothingInFlightTriesAgain)
{
    struct Case {
        const char* name;
        std::function<void(LinkHarness&)> arm;  // between the link's start and its streams' start
        size_t bulkInResets;
    };
    const Case cases[] = {
        {"no request packet for the first reads",
         [](LinkHarness&) {
             // Without resets, the streams' first two packets are the two readers' first reads.
             host::FaultPlan plan;
             plan.service = "IoAllocateIrp";
             plan.nth = 1;
             plan.count = 2;
             host::AddFault(plan);
         },
         0},
        {"pipe reset at open fails",
         [](LinkHarness& h) {
             usbsim::RequestKind kind;
             kind.function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
             kind.endpoint = usbsim::kTmcBulkIn;
             usbsim::PlannedOutcome outcome;
             outcome.statuses = usbsim::StatusesFor(USBD_STATUS_STALL_PID);
             h.plugged.port->PlanOutcome(kind, 1, outcome);
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool resets = c.bulkInResets != 0;
        LinkHarness harness({},
                            [&] { host::PresetHardwareDword(kInstrumentInstance, u"ClearFeatureOnStart", resets); });
        ASSERT_EQ(harness.StartLink(), STATUS_SUCCESS);
        harness.ClearTrace();
        c.arm(harness);
        (void)harness.link->StartStreams(true);
        host::ClearFaults();
        EXPECT_EQ(harness.Query("*IDN?\n"), kIdentity);
        EXPECT_EQ(harness.Query("*ESE?\n"), "0\n") << "no answer left behind to arrive first";
        const std::vector<UrbRecord> trace = harness.Trace();
        EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                                [](const UrbRecord& u) { return IsReset(u, usbsim::kTmcBulkIn); }),
                  static_cast<long>(c.bulkInResets));
    }
}

TEST(LinkRecovery, AServiceRequestBehindAnAnswerThatNeverEndsGetsItsOwnAnswerRequest)
{
    LinkHarness harness;
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    ASSERT_TRUE(harness.Send("*ESE 1;*SRE 32\n"));
    ASSERT_TRUE(LinkHarness::WaitFor([&] { return harness.link->CanTransmit(); }));
    // The answer request of the query is dropped; the operation-complete
    // event then raises a service request (notification 0x81).
    harness.device->EditFaults([](usbsim::Faults& f) { f.ignoredAnswerRequests = 1; });
    harness.ClearTrace();
    ASSERT_TRUE(harness.Send("*IDN?;*OPC\n"));
    std::string answer;
    ASSERT_TRUE(harness.Receive(&answer, [](const std::string& got) { return !got.empty() && got.back() == '\n'; }))
        << "the service request's answer request fetches what the query left";
    EXPECT_EQ(answer, kIdentity);

    const std::vector<UrbRecord> trace = harness.Trace();
    const std::vector<OutMessage> messages = OutMessages(trace);
    ASSERT_EQ(messages.size(), 3u) << "the command, its dropped answer request, the service request's";
    EXPECT_EQ(messages[1].msgId, REQUEST_DEV_DEP_MSG_IN);
    EXPECT_EQ(messages[2].msgId, REQUEST_DEV_DEP_MSG_IN);
    const std::vector<UrbRecord> initiate = ClassRequests(trace, INITIATE_ABORT_BULK_IN);
    ASSERT_EQ(initiate.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(initiate[0].setup.wValue), messages[1].tag) << "the outstanding request aborted";
    EXPECT_EQ(harness.Query("*ESE?\n"), "1\n");
}

}  // namespace
}  // namespace linktest
