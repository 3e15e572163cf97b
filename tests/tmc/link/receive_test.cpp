// The receive path: held answer transfers, reading them in place, flow
// control towards the instrument, purge and discard.
#include "tests/tmc/link/link_harness.h"

#include <gtest/gtest.h>

namespace linktest {
namespace {

class LinkReceive : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(harness.link, nullptr);
        ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    }
    // Sends a query and waits until its answer is held, without reading it.
    void QueryAndHold(const std::string& text, int reports)
    {
        ASSERT_TRUE(harness.Send(text));
        ASSERT_TRUE(harness.WaitForReport([&] { return harness.listener.dataReports >= reports; }));
    }
    LinkHarness harness;
};

TEST_F(LinkReceive, PeekAndConsumeWalkThroughAHeldAnswer)
{
    QueryAndHold("*STB?\n", 1);  // "0\n"
    ULONG length = 0;
    const UCHAR* first = harness.link->PeekReceived(&length);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(harness.link->ReceivedCount(), 2u);
    harness.link->ConsumeReceived(1);
    const UCHAR* second = harness.link->PeekReceived(&length);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(*second, '\n');
    harness.link->ConsumeReceived(20);  // only what remains
    EXPECT_EQ(harness.link->PeekReceived(&length), nullptr);
    EXPECT_EQ(harness.link->ReceivedCount(), 0u);
}

TEST_F(LinkReceive, HeldTransfersStopReadingUntilOneIsConsumed)
{
    for (int i = 1; i <= 3; i++) {
        QueryAndHold("*STB?\n", i);
    }
    EXPECT_TRUE(LinkHarness::WaitFor([&] { return harness.OutstandingIn(0x82) == 0; }))
        << "all three transfers held, none in flight";
    ULONG length = 0;
    ASSERT_NE(harness.link->PeekReceived(&length), nullptr);
    harness.link->ConsumeReceived(length);
    EXPECT_TRUE(LinkHarness::WaitFor([&] { return harness.OutstandingIn(0x82) == 1; }));
    EXPECT_EQ(harness.link->ReceivedCount(), 4u);
}

TEST_F(LinkReceive, PurgeDropsHeldDataAndTheNextAnswerIsReadFromItsStart)
{
    QueryAndHold("*STB?\n", 1);
    ULONG length = 0;
    harness.link->PeekReceived(&length);
    harness.link->ConsumeReceived(1);  // half read
    harness.link->PurgeReceive();
    EXPECT_EQ(harness.link->ReceivedCount(), 0u);
    EXPECT_EQ(harness.Query("*IDN?\n").substr(0, 8), "Zorvsim,");
}

TEST_F(LinkReceive, EmptyAnswerIsHeldAndReleasedByAConsumeOfNothing)
{
    // A request with no response pending: the instrument ends an empty answer.
    ASSERT_TRUE(harness.Send("*ESE 1;*SRE 32\n"));
    ASSERT_TRUE(harness.Send("*OPC\n"));  // the service request asks for an answer there is none of
    ASSERT_TRUE(harness.WaitForReport([&] { return harness.listener.dataReports >= 1; }));
    ULONG length = 99;
    ASSERT_NE(harness.link->PeekReceived(&length), nullptr);
    EXPECT_EQ(length, 0u);
    harness.link->ConsumeReceived(0);
    EXPECT_EQ(harness.link->PeekReceived(&length), nullptr);
}

TEST_F(LinkReceive, BadHeadersDeliverNothing)
{
    const usbsim::BadHeader kinds[] = {usbsim::BadHeader::TransferSizePastEnd, usbsim::BadHeader::HugeTransferSize,
                                       usbsim::BadHeader::ShortTransfer};
    for (usbsim::BadHeader kind : kinds) {
        harness.device->EditFaults([&](usbsim::Faults& f) { f.badHeaders = {kind}; });
        ASSERT_TRUE(harness.Send("*STB?\n"));
        ASSERT_TRUE(LinkHarness::WaitFor([&] { return harness.link->CanTransmit(); }));
        LinkHarness::WaitFor([] { return false; }, 20);
        EXPECT_EQ(harness.link->ReceivedCount(), 0u) << int(kind);
        EXPECT_EQ(harness.listener.dataReports, 0);
        EXPECT_EQ(harness.link->WorkerState(), WorkerAwaitingAnswer) << "a rejected transfer does not end the answer";
    }
}

TEST_F(LinkReceive, HeldDataStaysReadableAfterStopAndDetach)
{
    QueryAndHold("*STB?\n", 1);
    harness.link->DetachPort();
    harness.StopLink();
    ULONG length = 0;
    ASSERT_NE(harness.link->PeekReceived(&length), nullptr);
    EXPECT_EQ(length, 2u);
    harness.link->ConsumeReceived(1);
    // The next start releases what is still held before it rebuilds the pool.
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    EXPECT_EQ(harness.link->ReceivedCount(), 0u);
    EXPECT_EQ(harness.link->PeekReceived(&length), nullptr);
}

TEST_F(LinkReceive, DiscardResetsTheCursor)
{
    QueryAndHold("*STB?\n", 1);
    ULONG length = 0;
    harness.link->PeekReceived(&length);
    harness.link->ConsumeReceived(1);
    harness.link->StopStreams();
    harness.link->DiscardReceived();
    harness.link->StartStreams(true);
    // The next answer is held before anything peeks: a peek on an empty
    // list would reset the cursor itself.
    QueryAndHold("*STB?\n", 2);
    const UCHAR* next = harness.link->PeekReceived(&length);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(next), length), "0\n") << "read from the new answer's start";
}

}  // namespace
}  // namespace linktest
