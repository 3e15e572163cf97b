// LinkWorker against the simulated instrument: answers in parts, the abort
// sequence, service requests, and stopping in the middle of things.
#include "tests/link/link_harness.h"

#include <gtest/gtest.h>

namespace linktest {
namespace {

class LinkWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(harness.link, nullptr);
        ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
        harness.bus->ClearTrace();
    }
    // A query whose answer request the instrument drops: the answer stays outstanding.
    void LeaveAnswerOutstanding()
    {
        harness.device->EditFaults([](usbsim::Faults& f) { f.ignoredAnswerRequests = 1; });
        ASSERT_TRUE(harness.Send("*IDN?\n"));
        ASSERT_TRUE(LinkHarness::WaitFor([&] { return harness.link->WorkerState() == WorkerAwaitingAnswer; }));
    }
    std::vector<UrbTrace> Trace() { return harness.bus->Trace(); }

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
        harness.bus->ClearTrace();
        LeaveAnswerOutstanding();
        const uint8_t requestTag = OutMessages(Trace()).back().tag;
        harness.device->EditFaults([&](usbsim::Faults& f) {
            f.initiateAbortStatus = c.initiateStatus;
            f.checkAbortStatus = c.checkStatus;
        });
        harness.bus->ClearTrace();
        ASSERT_TRUE(harness.Send("*CLS\n"));
        ASSERT_TRUE(LinkHarness::WaitFor([&] { return OutMessages(harness.bus->Trace()).size() == 1; }));
        const std::vector<UrbTrace> trace = Trace();
        const std::vector<UrbTrace> initiate = ClassRequests(trace, INITIATE_ABORT_BULK_IN);
        ASSERT_EQ(initiate.size(), 1u);
        EXPECT_EQ(static_cast<uint16_t>(initiate[0].setup.wValue), requestTag) << "the tag of the outstanding request";
        EXPECT_EQ(static_cast<uint16_t>(initiate[0].setup.wIndex), 0x82);
        EXPECT_EQ(ClassRequests(trace, CHECK_ABORT_BULK_IN_STATUS).size(), c.checks);
        // The reader restarts (pipe reset) before the command goes out.
        size_t reset = 0, command = 0;
        for (size_t i = 0; i < trace.size(); i++) {
            if (trace[i].function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL && trace[i].endpoint == 0x82) {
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
    harness.bus->ClearTrace();
    ASSERT_TRUE(harness.Send("*CLS\n"));
    ASSERT_TRUE(LinkHarness::WaitFor([&] { return OutMessages(harness.bus->Trace()).size() == 1; }, 5000));
    EXPECT_EQ(ClassRequests(Trace(), INITIATE_ABORT_BULK_IN).size(), 1 + kAbortRetries);
    EXPECT_EQ(OutMessages(Trace())[0].payload, "*CLS\n");
}

TEST_F(LinkWorkerTest, ServiceRequestAsksForAnAnswerWithoutACommand)
{
    ASSERT_TRUE(harness.Send("*ESE 1;*SRE 32\n"));
    ASSERT_TRUE(harness.Send("*OPC\n"));
    ASSERT_TRUE(LinkHarness::WaitFor([&] {
        const std::vector<OutMessage> messages = OutMessages(harness.bus->Trace());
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
    harness.bus->ClearTrace();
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
    ASSERT_TRUE(LinkHarness::WaitFor([&] { return ClassRequests(harness.bus->Trace(), INITIATE_ABORT_BULK_IN).size() == 1; }));
    harness.StopLink();
    EXPECT_EQ(ClassRequests(Trace(), CHECK_ABORT_BULK_IN_STATUS).size(), 2u);
}

}  // namespace
}  // namespace linktest
