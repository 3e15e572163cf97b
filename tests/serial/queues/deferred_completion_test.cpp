// Completion outside the caller's context: the DPC completion queue and the
// completion list that requests finished under the port lock wait on.
#include "queue_fixture.h"

#include "serial/completion_list.h"
#include "serial/dpc_completion_queue.h"

namespace {

using DpcCompletionQueueTest = QueueTest;

TEST_F(DpcCompletionQueueTest, CompletesWithTheCarriedStatusUnlessCancelledFirst)
{
    DpcCompletionQueue queue;
    const struct {
        const char* name;
        bool cancelFirst;
        NTSTATUS status;
        ULONG_PTR information;
    } cases[] = {
        {"carried status", false, STATUS_BUFFER_OVERFLOW, 4},
        {"cancelled before the DPC", true, STATUS_CANCELLED, 0},
    };
    for (const auto& c : cases) {
        handler = [&](PIRP irp) {
            if (c.cancelFirst) {
                IoCancelIrp(irp);
            }
            irp->IoStatus.Status = STATUS_BUFFER_OVERFLOW;
            irp->IoStatus.Information = 4;
            queue.Complete(irp);
            return STATUS_PENDING;
        };
        auto request = Send();
        EXPECT_EQ(request->Returned(), STATUS_PENDING) << c.name;
        EXPECT_EQ(request->Wait().status, c.status) << c.name;
        EXPECT_EQ(request->Wait().information, c.information) << c.name;
    }
    KeFlushQueuedDpcs();  // the DPC may still be looking for more when the last request is done
}

// Requests of the test's own, whose completion routine records the order in
// which they complete and takes them back.
struct Recorded {
    std::vector<int>* order;
    int id;
};

NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* recorded = static_cast<Recorded*>(context);
    recorded->order->push_back(recorded->id);
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST(CompletionList, CompletesInAppendOrderOnlyWhenAsked)
{
    CompletionList list;
    std::vector<int> order;
    std::vector<Recorded> contexts;
    contexts.reserve(3);
    for (int id : {1, 2, 3}) {
        contexts.push_back({&order, id});
        PIRP irp = IoAllocateIrp(1, FALSE);
        ASSERT_NE(irp, nullptr);
        IoSetCompletionRoutine(irp, RecordCompletion, &contexts.back(), TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        list.Append(irp);
    }
    EXPECT_TRUE(order.empty()) << "appending completes nothing";
    list.CompleteDeferred();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    list.CompleteDeferred();
    EXPECT_EQ(order.size(), 3u) << "each once";
}

}  // namespace
