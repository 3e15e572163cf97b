// The cancel-safe queue: order, requests cancelled before and after they
// are queued, and Pop racing the cancel routine (each request completed
// exactly once, by one of them).
#include "queue_fixture.h"

#include "frame/irp_queue.h"
#include "host/core/core.h"

#include <atomic>

namespace {

class IrpQueueTest : public QueueTest {
protected:
    void SetUp() override
    {
        QueueTest::SetUp();
        handler = [this](PIRP irp) { return queue.Insert(irp, TagOf(irp) == kAtHead); };
    }

    static constexpr ULONG kAtHead = 0xAAAA;
    IrpQueue queue;
};

TEST_F(IrpQueueTest, PopTakesTheOldestAndAtHeadGoesFirst)
{
    auto a = Send(1);
    auto b = Send(2);
    auto c = Send(kAtHead);
    EXPECT_EQ(a->Returned(), STATUS_PENDING);
    EXPECT_EQ(queue.Count(), 3u);
    std::vector<ULONG> order;
    while (PIRP irp = queue.Pop()) {
        order.push_back(TagOf(irp));
        Finish(irp, STATUS_SUCCESS);
    }
    EXPECT_EQ(order, (std::vector<ULONG>{kAtHead, 1, 2}));
    EXPECT_EQ(queue.Count(), 0u);
    for (auto* request : {a.get(), b.get(), c.get()}) {
        EXPECT_EQ(request->Wait().status, STATUS_SUCCESS);
    }
}

// Stamps as a counter gives them while it wraps, one queued ahead of an
// earlier one: each limit takes the stamps at or before it, oldest first,
// and leaves the later ones where they are.
TEST_F(IrpQueueTest, PopStampedUpToTakesTheEarlierStampsAcrossTheWrap)
{
    handler = [this](PIRP irp) { return queue.Insert(irp, false, TagOf(irp)); };
    auto late = Send(1);
    auto first = Send(0xFFFFFFFE);
    auto second = Send(0xFFFFFFFF);
    auto pop = [&](ULONG limit) {
        std::vector<ULONG> stamps;
        while (PIRP irp = queue.PopStampedUpTo(limit)) {
            stamps.push_back(TagOf(irp));
            Finish(irp, STATUS_SUCCESS);
        }
        return stamps;
    };
    EXPECT_EQ(pop(0xFFFFFFFD), std::vector<ULONG>{});
    EXPECT_EQ(pop(0xFFFFFFFF), (std::vector<ULONG>{0xFFFFFFFE, 0xFFFFFFFF}));
    EXPECT_EQ(queue.Count(), 1u);
    EXPECT_EQ(pop(1), std::vector<ULONG>{1});
    for (auto* request : {late.get(), first.get(), second.get()}) {
        EXPECT_EQ(request->Wait().status, STATUS_SUCCESS);
    }
}

TEST_F(IrpQueueTest, ARequestCancelledBeforeItIsQueuedCompletesAtOnce)
{
    handler = [this](PIRP irp) {
        EXPECT_FALSE(IoCancelIrp(irp)) << "no cancel routine yet: only the flag is set";
        return queue.Insert(irp, false);
    };
    auto request = Send();
    EXPECT_EQ(request->Returned(), STATUS_PENDING);
    ASSERT_TRUE(request->Done());
    EXPECT_EQ(request->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(request->Wait().information, 0u);
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_EQ(queue.Pop(), nullptr);
}

TEST_F(IrpQueueTest, ARequestCancelledWhileQueuedLeavesTheQueue)
{
    auto cancelled = Send(1);
    auto kept = Send(2);
    EXPECT_TRUE(cancelled->Cancel());
    EXPECT_EQ(cancelled->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(queue.Count(), 1u);
    PIRP irp = queue.Pop();
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(TagOf(irp), 2u);
    Finish(irp, STATUS_SUCCESS);
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_EQ(kept->Wait().status, STATUS_SUCCESS);
}

TEST_F(IrpQueueTest, PopRacingCancelCompletesEachRequestExactlyOnce)
{
    constexpr int kRounds = 300;
    int popped = 0;
    int cancelled = 0;
    for (int round = 0; round < kRounds; round++) {
        auto request = Send(ULONG(round));
        std::atomic<bool> gotIt{false};
        PKTHREAD popper = host::StartThread(host::ThreadKind::User, "popper", [&] {
            if (PIRP irp = queue.Pop()) {
                gotIt = true;
                Finish(irp, STATUS_SUCCESS);
            }
        });
        request->Cancel();
        KeWaitForSingleObject(popper, Executive, KernelMode, FALSE, nullptr);
        ObfDereferenceObject(popper);
        const NTSTATUS status = request->Wait().status;
        if (gotIt) {
            EXPECT_EQ(status, STATUS_SUCCESS) << round;
            popped++;
        } else {
            EXPECT_EQ(status, STATUS_CANCELLED) << round;
            cancelled++;
        }
        ASSERT_EQ(queue.Count(), 0u) << round;
        ASSERT_EQ(queue.Pop(), nullptr) << round;
    }
    EXPECT_EQ(popped + cancelled, kRounds);
}

}  // namespace
