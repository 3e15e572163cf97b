// Transmit staging: the termination rules, pure and through the link, and
// the hand-over to the worker.
#include "tests/tmc/link/link_harness.h"
#include "tmc/tx_termination.h"

#include <gtest/gtest.h>

namespace linktest {
namespace {

// Whether staging text byte by byte completes a command at its last byte,
// and at no earlier byte.
bool CompletesOnlyAtEnd(ULONG rule, const std::string& text, ULONG capacity, bool* early)
{
    *early = false;
    const auto* bytes = reinterpret_cast<const UCHAR*>(text.data());
    for (ULONG count = 1; count <= text.size(); count++) {
        const bool complete = CommandComplete(rule, bytes, count - 1, count, capacity);
        if (count < text.size() && complete) {
            *early = true;
        }
        if (count == text.size()) {
            return complete;
        }
    }
    return false;
}

struct RuleCase {
    ULONG rule;
    std::string text;
    bool completes;
};

const RuleCase kRuleCases[] = {
    {TxTerminationLf, "*RST\n", true},   {TxTerminationLf, "*RST\r\n", true}, {TxTerminationLf, "*RST\r", false},
    {TxTerminationCr, "*RST\n", false},  {TxTerminationCr, "*RST\r", true},   {TxTerminationCrLf, "A\r\n", true},
    {TxTerminationCrLf, "\n", false},    {TxTerminationCrLf, "A\n", false},   {TxTerminationLfCr, "A\n\r", true},
    {TxTerminationLfCr, "A\r\n", false},
};

TEST(TxTerminationRules, EachRuleEndsACommandAtItsSequenceOnly)
{
    for (const RuleCase& c : kRuleCases) {
        bool early = false;
        EXPECT_EQ(CompletesOnlyAtEnd(c.rule, c.text, 1024, &early), c.completes) << c.rule << " " << c.text.size();
        EXPECT_FALSE(early) << c.rule;
    }
}

TEST(TxTerminationRules, FullBufferEndsTheCommandWhateverItsLastByte)
{
    const UCHAR text[4] = {'a', 'b', 'c', 'd'};
    EXPECT_FALSE(CommandComplete(TxTerminationLf, text, 2, 3, 4));
    EXPECT_TRUE(CommandComplete(TxTerminationLf, text, 3, 4, 4));
}

TEST(TxTerminationRules, QueryMarkCountsAnywhere)
{
    const std::string texts[] = {"*IDN?", "DISP \"a?b\"", "?"};
    for (const std::string& text : texts) {
        EXPECT_TRUE(HoldsQuery(reinterpret_cast<const UCHAR*>(text.data()), ULONG(text.size()))) << text;
    }
    const std::string command = "*RST";
    EXPECT_FALSE(HoldsQuery(reinterpret_cast<const UCHAR*>(command.data()), ULONG(command.size())));
}

// Through the link: with each rule, the commands that leave and those that
// stay staged.
TEST(LinkStaging, TerminationRuleDecidesWhichCommandsLeave)
{
    for (const RuleCase& c : kRuleCases) {
        LinkHarness harness({}, [&] { host::PresetHardwareDword(kInstrumentInstance, u"TxTerminationType", c.rule); });
        ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
        harness.ClearTrace();
        ASSERT_TRUE(harness.Send(c.text));
        LinkHarness::WaitFor([&] { return harness.link->CanTransmit() && harness.link->PendingTransmitCount() == 0; },
                             100);
        const std::vector<OutMessage> messages = OutMessages(harness.Trace());
        if (c.completes) {
            ASSERT_EQ(messages.size(), 1u) << c.rule;
            EXPECT_EQ(messages[0].payload, c.text) << "the terminator is sent with the command";
        } else {
            EXPECT_TRUE(messages.empty()) << c.rule;
            EXPECT_EQ(harness.link->PendingTransmitCount(), c.text.size());
            EXPECT_TRUE(harness.link->CanTransmit());
        }
    }
}

TEST(LinkStaging, CommitOfNothingChangesNothing)
{
    LinkHarness harness;
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    harness.ClearTrace();
    ULONG space = 0;
    PUCHAR next = harness.link->GetTransmitBuffer(&space);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(space, 1u);
    *next = '\n';
    harness.link->CommitTransmit(0, false);
    EXPECT_EQ(harness.link->PendingTransmitCount(), 0u);
    EXPECT_TRUE(harness.link->CanTransmit());
    EXPECT_TRUE(OutMessages(harness.Trace()).empty());
}

TEST(LinkStaging, StoppedLinkOffersNoBufferEvenWithACommandPartlyStaged)
{
    LinkHarness harness;
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    ASSERT_TRUE(harness.Send("*RS"));
    harness.StopLink();
    ULONG space = 0;
    EXPECT_FALSE(harness.link->CanTransmit());
    EXPECT_EQ(harness.link->GetTransmitBuffer(&space), nullptr);
    EXPECT_EQ(space, 0u);
    harness.link->CommitTransmit(1, false);  // ignored: no space was granted
    // A new start begins with an empty buffer.
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    EXPECT_EQ(harness.link->PendingTransmitCount(), 0u);
    EXPECT_EQ(harness.Query("*IDN?\n").substr(0, 7), "Zorvsim");
}

}  // namespace
}  // namespace linktest
