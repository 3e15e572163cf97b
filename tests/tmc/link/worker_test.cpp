// LinkWorker against the simulated instrument: answers in parts, the abort
// sequence, service requests, and stopping in the middle of things.
#include "tests/tmc/link/link_harness.h"

#include <gtest/gtest.h>

namespace linktest {
namespace {

// Well inside the worker's wait for an aborted answer's end.
constexpr int64_t kAbortSettleMs = 10;
static_assert(kAbortSettleMs < kAnswerWaitMs);

class LinkWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(harness.link, nullptr);
        ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
        harness.ClearTrace();
    }
    // A query whose answer request the instrument drops: the answer stays outstanding.
    void LeaveAnswerOutstanding()
    {
        harness.device->EditFaults([](usbsim::Faults& f) { f.ignoredAnswerRequests = 1; });
        ASSERT_TRUE(harness.Send("*IDN?\n"));
        ASSERT_TRUE(LinkHarness::WaitFor([&] { return harness.link->WorkerState() == WorkerAwaitingAnswer; }));
    }
    std::vector<UrbRecord> Trace() { return harness.Trace(); }

    LinkHarness harness;
};

TEST_F(LinkWorkerTest, AnswerInPartsIsRequestedToItsEndWithNewTags)
{
    harness.device->EditFaults([](usbsim::Faults& f) { f.answerPartBytes = 20; });
    const std::string answer = harness.Query("*IDN?\n");
    EXPECT_EQ(answer, "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");
    const std::vector<OutMessage> messages = OutMessages(Trace());
    ASSERT_EQ(messages.size(), 4u) << "the command and one request per 20-byte part";
    for (size_t i = 1; i < messages.size(); i++) {
        EXPECT_EQ(messages[i].msgId, REQUEST_DEV_DEP_MSG_IN);
        EXPECT_EQ(messages[i].tag, messages[i - 1].tag + 1);
    }
    EXPECT_TRUE(LinkHarness::WaitFor([&] { return harness.link->WorkerState() == WorkerIdle; }));
}

TEST_F(LinkWorkerTest, NewCommandAbortsTheOutstandingAnswerFirst)
{
    struct Case {
        std::deque<uint8_t> initiateStatus;
        std::deque<uint8_t> checkStatus;
        size_t checks;
    };
    const Case cases[] = {
        {{USBTMC_STATUS_TRANSFER_NOT_IN_PROGRESS}, {}, 0},
        {{USBTMC_STATUS_SUCCESS}, {USBTMC_STATUS_PENDING, USBTMC_STATUS_SUCCESS}, 2},
        {{USBTMC_STATUS_SUCCESS}, {USBTMC_STATUS_SUCCESS}, 1},
    };
    for (const Case& c : cases) {
        harness.ClearTrace();
        LeaveAnswerOutstanding();
        const uint8_t requestTag = OutMessages(Trace()).back().tag;
        harness.device->EditFaults([&](usbsim::Faults& f) {
            f.initiateAbortStatus = c.initiateStatus;
            f.checkAbortStatus = c.checkStatus;
        });
        harness.ClearTrace();
        ASSERT_TRUE(harness.Send("*CLS\n"));
        ASSERT_TRUE(LinkHarness::WaitFor([&] { return OutMessages(harness.Trace()).size() == 1; }));
        const std::vector<UrbRecord> trace = Trace();
        const std::vector<UrbRecord> initiate = ClassRequests(trace, INITIATE_ABORT_BULK_IN);
        ASSERT_EQ(initiate.size(), 1u);
        EXPECT_EQ(static_cast<uint16_t>(initiate[0].setup.wValue), requestTag) << "the tag of the outstanding request";
        EXPECT_EQ(static_cast<uint16_t>(initiate[0].setup.wIndex), 0x82);
        EXPECT_EQ(ClassRequests(trace, CHECK_ABORT_BULK_IN_STATUS).size(), c.checks);
        // The reader restarts (pipe reset) before the command goes out; on
        // the wire the reset is CLEAR_FEATURE(ENDPOINT_HALT) naming the endpoint.
        size_t reset = 0, command = 0;
        for (size_t i = 0; i < trace.size(); i++) {
            if (trace[i].function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL && trace[i].setup.wIndex == 0x82) {
                reset = i;
            }
            if (trace[i].function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && trace[i].endpoint == 0x01) {
                command = i;
            }
        }
        EXPECT_NE(reset, 0u);
        EXPECT_LT(reset, command);
        EXPECT_EQ(OutMessages(trace)[0].payload, "*CLS\n");
        EXPECT_EQ(harness.link->WorkerState(), WorkerIdle);
    }
    EXPECT_EQ(harness.Query("*IDN?\n").substr(0, 7), "Zorvsim") << "the link still works";
}

TEST_F(LinkWorkerTest, FailedAbortIsRetriedThenTheCommandGoesAnyway)
{
    LeaveAnswerOutstanding();
    harness.device->EditFaults([](usbsim::Faults& f) {
        for (int i = 0; i < 10; i++) {
            f.stalledControl.push_back({0xA2, INITIATE_ABORT_BULK_IN});
        }
    });
    harness.ClearTrace();
    ASSERT_TRUE(harness.Send("*CLS\n"));
    ASSERT_TRUE(LinkHarness::WaitFor([&] { return OutMessages(harness.Trace()).size() == 1; }, 5000));
    EXPECT_EQ(ClassRequests(Trace(), INITIATE_ABORT_BULK_IN).size(), 1 + kAbortRetries);
    EXPECT_EQ(OutMessages(Trace())[0].payload, "*CLS\n");
}

// An answer to INITIATE_ABORT_BULK_IN without its status byte is a failed
// request, retried as a stalled one; a stop during the retries leaves the
// next start all of them. One link per case: an earlier case's answer may
// end before the worker marks it awaited, and add an abort of its own.
class AbortRetryTest : public LinkWorkerTest {
protected:
    void ExpectEveryRetry(bool stopDuringRetries)
    {
        LeaveAnswerOutstanding();
        usbsim::RequestKind initiate;
        initiate.function = URB_FUNCTION_CLASS_ENDPOINT;
        usbsim::PlannedOutcome empty;
        empty.shortLength = 0;
        const uint32_t planned = (stopDuringRetries ? 2 : 0) + 1 + kAbortRetries;
        for (uint32_t n = 1; n <= planned; n++) {
            harness.plugged.port->PlanOutcome(initiate, n, empty);
        }
        harness.ClearTrace();
        ASSERT_TRUE(harness.Send("*CLS\n"));
        if (stopDuringRetries) {
            ASSERT_TRUE(LinkHarness::WaitFor(
                [&] { return ClassRequests(harness.Trace(), INITIATE_ABORT_BULK_IN).size() == 2; }, 5000));
            harness.StopLink();
            ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
            ASSERT_EQ(harness.link->WorkerState(), WorkerAwaitingAnswer);
            harness.ClearTrace();
            ASSERT_TRUE(harness.Send("*CLS\n"));
        }
        ASSERT_TRUE(LinkHarness::WaitFor([&] { return OutMessages(harness.Trace()).size() == 1; }, 5000));
        EXPECT_EQ(ClassRequests(Trace(), INITIATE_ABORT_BULK_IN).size(), 1 + kAbortRetries);
        EXPECT_EQ(ClassRequests(Trace(), CHECK_ABORT_BULK_IN_STATUS).size(), 0u);
        EXPECT_EQ(OutMessages(Trace())[0].payload, "*CLS\n");
        EXPECT_EQ(harness.Query("*ESE?\n"), "0\n");
    }
};

TEST_F(AbortRetryTest, AbortAnswersWithoutAStatusByteAreRetried)
{
    ExpectEveryRetry(false);
}

TEST_F(AbortRetryTest, AStopDuringTheRetriesLeavesTheNextStartAllOfThem)
{
    ExpectEveryRetry(true);
}

// The port stops the streams (close, power-down) while an abort runs: the
// abort's reader restart does not bring the reader back.
TEST_F(LinkWorkerTest, AnAbortDoesNotRestartAReaderThePortStopped)
{
    LeaveAnswerOutstanding();
    harness.device->EditFaults([](usbsim::Faults& f) { f.controlDelayMs = 100; });
    harness.ClearTrace();
    ASSERT_TRUE(harness.Send("*CLS\n"));
    ASSERT_TRUE(
        LinkHarness::WaitFor([&] { return ClassRequests(harness.Trace(), INITIATE_ABORT_BULK_IN).size() == 1; }));
    harness.link->StopStreams();
    ASSERT_TRUE(LinkHarness::WaitFor([&] { return OutMessages(harness.Trace()).size() == 1; }));
    harness.device->EditFaults([](usbsim::Faults& f) { f.controlDelayMs = 0; });
    LinkHarness::WaitFor([] { return false; }, 2 * kAnswerWaitMs);
    EXPECT_EQ(harness.OutstandingIn(usbsim::kTmcBulkIn), 0u);
    EXPECT_EQ(harness.link->WorkerState(), WorkerIdle);
    // The port's next start brings it back as ever.
    ASSERT_EQ(harness.link->StartStreams(true), STATUS_SUCCESS);
    EXPECT_EQ(harness.Query("*ESE?\n"), "0\n");
}

TEST_F(LinkWorkerTest, ServiceRequestAsksForAnAnswerWithoutACommand)
{
    ASSERT_TRUE(harness.Send("*ESE 1;*SRE 32\n"));
    ASSERT_TRUE(harness.Send("*OPC\n"));
    ASSERT_TRUE(LinkHarness::WaitFor([&] {
        const std::vector<OutMessage> messages = OutMessages(harness.Trace());
        return messages.size() == 3;
    }));
    const std::vector<OutMessage> messages = OutMessages(Trace());
    EXPECT_EQ(messages[1].payload, "*OPC\n");
    EXPECT_EQ(messages[2].msgId, REQUEST_DEV_DEP_MSG_IN);
}

TEST_F(LinkWorkerTest, StopEndsCleanlyWhileWaitingAndWithAnAnswerOutstanding)
{
    harness.StopLink();  // the worker was waiting
    EXPECT_TRUE(OutMessages(Trace()).empty());
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    LeaveAnswerOutstanding();
    harness.StopLink();
    // The next start begins awaiting that answer: the first command is
    // preceded by the abort sequence.
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    EXPECT_EQ(harness.link->WorkerState(), WorkerAwaitingAnswer);
    harness.ClearTrace();
    EXPECT_EQ(harness.Query("*IDN?\n").substr(0, 7), "Zorvsim");
    EXPECT_EQ(ClassRequests(Trace(), INITIATE_ABORT_BULK_IN).size(), 1u);
}

TEST_F(LinkWorkerTest, StopDuringAnAbortWaitsForItsEnd)
{
    LeaveAnswerOutstanding();
    // INITIATE succeeds and the checks keep answering pending: the abort
    // waits on the answer event in between.
    harness.device->EditFaults([](usbsim::Faults& f) {
        f.initiateAbortStatus = {USBTMC_STATUS_SUCCESS};
        f.checkAbortStatus = {USBTMC_STATUS_PENDING, USBTMC_STATUS_PENDING};
    });
    ASSERT_TRUE(harness.Send("*CLS\n"));
    // Stopped once INITIATE has been answered and the worker waits for the
    // answer's end; a stop while INITIATE is still in flight ends the abort early.
    ASSERT_TRUE(LinkHarness::WaitFor([&] {
        const std::vector<UrbRecord> initiate = ClassRequests(harness.Trace(), INITIATE_ABORT_BULK_IN);
        return initiate.size() == 1 && initiate[0].status == STATUS_SUCCESS;
    }));
    LinkHarness::WaitFor([] { return false; }, kAbortSettleMs);
    harness.StopLink();
    EXPECT_EQ(ClassRequests(Trace(), CHECK_ABORT_BULK_IN_STATUS).size(), 2u);
}

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

// Kept as designed: the link does not hold an answer against its request.
TEST(LinkKeptAsDesigned, AnAnswerIsTakenWhateverItsTagOrMessageId)
{
    LinkHarness harness;
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    for (usbsim::BadHeader kind : {usbsim::BadHeader::WrongTag, usbsim::BadHeader::WrongMsgId}) {
        harness.device->EditFaults([&](usbsim::Faults& f) { f.badHeaders = {kind}; });
        EXPECT_EQ(harness.Query("*STB?\n"), "0\n") << int(kind);
    }
}

// The answer of an aborted request that arrives while the abort runs still
// reaches the port: here the instrument reports no transfer in progress
// (0x81) late, and the answer comes in before that report.
TEST(LinkKeptAsDesigned, AnswerDataArrivingDuringAnAbortReachesThePort)
{
    LinkHarness harness;
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    harness.device->EditFaults([](usbsim::Faults& f) {
        f.answerDelayMs = 50;
        f.controlDelayMs = 200;
        f.initiateAbortStatus = {USBTMC_STATUS_TRANSFER_NOT_IN_PROGRESS};
    });
    harness.ClearTrace();
    ASSERT_TRUE(harness.Send("*IDN?\n"));
    ASSERT_TRUE(LinkHarness::WaitFor([&] { return harness.link->WorkerState() == WorkerAwaitingAnswer; }));
    ASSERT_TRUE(harness.Send("*CLS\n"));
    ASSERT_TRUE(LinkHarness::WaitFor([&] { return OutMessages(harness.Trace()).size() == 3; }));
    EXPECT_EQ(harness.listener.dataReports, 1);
    std::string answer;
    ASSERT_TRUE(harness.Receive(&answer, [](const std::string& got) { return !got.empty() && got.back() == '\n'; }));
    EXPECT_EQ(answer, "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");
    EXPECT_EQ(ClassRequests(harness.Trace(), INITIATE_ABORT_BULK_IN).size(), 1u);
    EXPECT_EQ(OutMessages(harness.Trace())[2].payload, "*CLS\n");
}

// The instrument answers in no time, so an answer usually ends while the
// worker's request for it is still returning. The worker then does not
// await it: no query pays for an abort, and each gets its own answer.
TEST(LinkWorkerQuickAnswers, QuickQueriesInARowNeverAbort)
{
    LinkHarness harness;
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    harness.ClearTrace();
    constexpr int kQueries = 1000;
    for (int value = 1; value <= kQueries; value++) {
        const std::string text = "*ESE " + std::to_string(value % 256) + ";*ESE?\n";
        ASSERT_EQ(harness.Query(text), std::to_string(value % 256) + "\n") << value;
    }
    const std::vector<UrbRecord> trace = harness.Trace();
    EXPECT_EQ(ClassRequests(trace, INITIATE_ABORT_BULK_IN).size(), 0u);
    EXPECT_EQ(CountFunction(trace, URB_FUNCTION_ABORT_PIPE, harness.device->BulkInEndpoint()), 0u);
    const std::vector<OutMessage> messages = OutMessages(trace);
    ASSERT_EQ(messages.size(), 2u * kQueries) << "one command and one answer request a query";
    for (size_t i = 0; i < messages.size(); i += 2) {
        EXPECT_EQ(messages[i].msgId, DEV_DEP_MSG_OUT);
        EXPECT_EQ(messages[i + 1].msgId, REQUEST_DEV_DEP_MSG_IN);
    }
    EXPECT_EQ(harness.listener.dataReports, kQueries) << "one answer a query";
}

}  // namespace
}  // namespace linktest
