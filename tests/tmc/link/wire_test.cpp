// What the link puts on the bulk-OUT pipe: message framing, tags, EOM and
// the answer request, checked on the URB trace.
#include "tests/tmc/link/link_harness.h"

#include <gtest/gtest.h>

namespace linktest {
namespace {

class LinkWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(harness.link, nullptr);
        ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
        harness.ClearTrace();
    }
    // Sends text and waits until every byte has left.
    void SendAll(const std::string& text)
    {
        ASSERT_TRUE(harness.Send(text));
        ASSERT_TRUE(LinkHarness::WaitFor([&] { return harness.link->CanTransmit(); }));
    }
    std::vector<OutMessage> Messages() { return OutMessages(harness.Trace()); }

    LinkHarness harness;
};

TEST_F(LinkWire, CommandLengthsGiveTransfersPaddedToFourBytes)
{
    struct Case {
        size_t textBytes;
        std::vector<size_t> transferLengths;
        std::vector<uint32_t> payloads;
    };
    const Case cases[] = {
        {5, {20}, {5}},
        {48, {60}, {48}},
        {49, {60, 16}, {48, 1}},
        {100, {60, 60, 16}, {48, 48, 4}},
    };
    for (const Case& c : cases) {
        harness.ClearTrace();
        SendAll(std::string(c.textBytes - 1, 'A') + "\n");
        const std::vector<OutMessage> messages = Messages();
        ASSERT_EQ(messages.size(), c.transferLengths.size()) << c.textBytes;
        for (size_t i = 0; i < messages.size(); i++) {
            EXPECT_EQ(messages[i].msgId, DEV_DEP_MSG_OUT);
            EXPECT_EQ(messages[i].length, c.transferLengths[i]) << c.textBytes << " message " << i;
            EXPECT_EQ(messages[i].transferSize, c.payloads[i]);
            EXPECT_EQ(messages[i].eom, i + 1 == messages.size()) << "EOM only on the last message";
        }
    }
}

TEST_F(LinkWire, TagsRunFromOneToTwoFiftyFiveAcrossBothKindsAndSkipZero)
{
    // Queries: each a command and an answer request, two consecutive tags.
    for (int i = 0; i < 130; i++) {
        ASSERT_EQ(harness.Query("*STB?\n"), "0\n") << i;
    }
    const std::vector<OutMessage> messages = Messages();
    ASSERT_GE(messages.size(), 260u);
    uint8_t expected = 1;
    for (size_t i = 0; i < 260; i++) {
        EXPECT_EQ(messages[i].tag, expected) << i;
        EXPECT_EQ(messages[i].tagInverse, static_cast<uint8_t>(expected ^ 0xFF));
        EXPECT_EQ(messages[i].msgId, i % 2 == 0 ? DEV_DEP_MSG_OUT : REQUEST_DEV_DEP_MSG_IN) << i;
        expected = expected == 255 ? 1 : expected + 1;
    }
}

TEST_F(LinkWire, AnswerRequestAsksForTheReadBufferLessItsHeader)
{
    ASSERT_FALSE(harness.Query("*IDN?\n").empty());
    const std::vector<UrbRecord> trace = harness.Trace();
    const std::vector<OutMessage> messages = OutMessages(trace);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].msgId, REQUEST_DEV_DEP_MSG_IN);
    EXPECT_EQ(messages[1].length, 12u);
    EXPECT_EQ(messages[1].transferSize, 1012u);
    for (const UrbRecord& urb : trace) {
        if (urb.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && urb.data.size() == 12 && urb.data[0] == 2) {
            EXPECT_EQ(std::vector<uint8_t>(urb.data.begin() + 4, urb.data.begin() + 8),
                      (std::vector<uint8_t>{0xF4, 0x03, 0x00, 0x00}));
        }
    }
}

TEST_F(LinkWire, FullBufferWithoutTerminatorGoesAsTwentyTwoMessages)
{
    SendAll(std::string(1024, 'x'));
    const std::vector<OutMessage> messages = Messages();
    ASSERT_EQ(messages.size(), 22u);
    for (size_t i = 0; i < 21; i++) {
        EXPECT_EQ(messages[i].transferSize, 48u);
        EXPECT_FALSE(messages[i].eom);
    }
    EXPECT_EQ(messages[21].transferSize, 16u);
    EXPECT_TRUE(messages[21].eom);
    EXPECT_EQ(harness.link->PendingTransmitCount(), 0u);
}

TEST_F(LinkWire, QueryMarkAnywhereAsksForAnAnswerAndOnlyThen)
{
    struct Case {
        std::string text;
        bool answerRequested;
    };
    const Case cases[] = {
        {"*CLS\n", false},
        {"SYST:ERR?\n", true},
        {"DISP:TEXT \"why?\"\n", true},
    };
    for (const Case& c : cases) {
        harness.ClearTrace();
        SendAll(c.text);
        if (c.answerRequested) {
            std::string answer;
            harness.Receive(&answer, [](const std::string& got) { return !got.empty() && got.back() == '\n'; });
        }
        const std::vector<OutMessage> messages = Messages();
        ASSERT_GE(messages.size(), 1u) << c.text;
        EXPECT_EQ(messages[0].payload, c.text);
        EXPECT_EQ(messages.size() == 2 && messages[1].msgId == REQUEST_DEV_DEP_MSG_IN, c.answerRequested) << c.text;
    }
}

TEST_F(LinkWire, FailedSecondMessageEndsTheCommandWithoutAnAnswerRequest)
{
    const int doneBefore = harness.listener.transmitDone;
    harness.FailBulkOut(2);
    SendAll(std::string(99, 'Q') + "?\n");  // 101 bytes: three messages
    const std::vector<OutMessage> messages = Messages();
    ASSERT_EQ(messages.size(), 2u) << "the third message is not sent, no answer is requested";
    EXPECT_FALSE(messages[1].eom);
    EXPECT_NE(messages[1].status, STATUS_SUCCESS);
    EXPECT_EQ(harness.link->PendingTransmitCount(), 0u);
    // The buffer shows free a moment before the worker reports it.
    EXPECT_TRUE(harness.WaitForReport([&] { return harness.listener.transmitDone > doneBefore; }));
    EXPECT_EQ(harness.listener.transmitDone, doneBefore + 1);
    EXPECT_EQ(harness.link->WorkerState(), WorkerIdle);
}

}  // namespace
}  // namespace linktest
