#include "usb/in_pipe_reader.h"

#include "frame/relative_timeout.h"
#include "frame/trace.h"
#include "usb/in_flight_order.h"
#include "usb/submit_urb_sync.h"

namespace {

// A reset that fails this way will not work later either.
bool DeviceGone(NTSTATUS status)
{
    return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE || status == STATUS_DELETE_PENDING;
}

}  // namespace

InPipeReader::InPipeReader()
    : mSink(nullptr), mSubmitting(false), mSubmitAgain(false), mRetryArmed(false), mConfigured(false)
{
    KeInitializeDpc(&mDpc, SubmitDpc, this);
    KeInitializeDpc(&mRetryDpc, RetryDpc, this);
    KeInitializeTimer(&mRetryTimer);
    InitializeListHead(&mInFlightList);
}

// ShutdownStream has waited for an armed retry and a queued submit, which
// count as pending; but a DPC that dropped its pending count is still
// returning, so wait it out before the record goes. PASSIVE_LEVEL.
InPipeReader::~InPipeReader()
{
    (void)KeCancelTimer(&mRetryTimer);
    KeFlushQueuedDpcs();
    mSink = nullptr;
}

NTSTATUS InPipeReader::Configure(LowerDeviceLink* lowerDeviceLink, const UsbConfiguration* configuration,
                                 UCHAR endpointAddress, PDEVICE_OBJECT workDevice, ReadSink* sink, ULONG count,
                                 ULONG bufferSize)
{
    bool bound = false;
    const NTSTATUS status = ConfigureStream(&mSink, sink, lowerDeviceLink, configuration, endpointAddress, workDevice,
                                            count, bufferSize, &bound);
    if (bound) {
        mConfigured = true;
    }
    return status;
}

void InPipeReader::Unconfigure()
{
    ShutdownStream();
    AcquireMutex();
    mPipe.Forget();
    mConfigured = false;
    ReleaseMutex();
    ClearClosing();
}

NTSTATUS InPipeReader::StartStream(bool resetPipe)
{
    AcquireMutex();
    const NTSTATUS status = BeginStart(resetPipe);
    if (NT_SUCCESS(status)) {
        SubmitReads();
    } else if (!IsClosing() && !DeviceGone(status)) {
        const KIRQL irql = AcquireLinkLock();
        ArmRetry();
        ReleaseLinkLock(irql);
    }
    ReleaseMutex();
    return status;
}

void InPipeReader::SubmitReads()
{
    KIRQL irql = AcquireLinkLock();
    if (mSubmitting) {
        // The active loop may be about to stop on its own submission's
        // failure after a restart it did not see: have it look once more.
        mSubmitAgain = true;
        ReleaseLinkLock(irql);
        return;
    }
    mSubmitting = true;
    bool unsent = false;
    do {
        mSubmitAgain = false;
        SubmitWhileRunning(&irql, &unsent);
    } while (mSubmitAgain);
    // With a read out, its completion refills; with none, only time can.
    if (unsent && Running() && InFlight() == 0) {
        ArmRetry();
    }
    mSubmitting = false;
    ReleaseLinkLock(irql);
}

void InPipeReader::SubmitWhileRunning(KIRQL* irql, bool* unsent)
{
    while (Running() && ErrorCount() <= 1) {
        TransferNode* node = mPool.TakeNode();
        if (node == nullptr) {
            break;
        }
        BuildRead(node);
        node->owner = this;
        AppendInFlight(&mInFlightList, node);
        TakePending();
        TakeInFlight();
        ReleaseLinkLock(*irql);

        NTSTATUS status;
        const bool sent = SubmitNode(node, &status);

        *irql = AcquireLinkLock();
        if (!sent) {
            // Never completed, so no completion ever removes it: ours to take back.
            RemoveEntryList(&node->link);
            InitializeListHead(&node->link);
            DropInFlight();
            DropPending();
            TransferPool::ReturnNode(node);
            *unsent = true;
        }
        if (!NT_SUCCESS(status)) {
            return;
        }
    }
}

void InPipeReader::ArmRetry()
{
    if (mRetryArmed) {
        return;
    }
    mRetryArmed = true;
    TakePending();
    (void)KeSetTimer(&mRetryTimer, RelativeTimeout(kReadRetryMs), &mRetryDpc);
    ZORV_TRACE("usb", "reader %p: nothing in flight, trying again in %d ms", static_cast<void*>(this),
               static_cast<int>(kReadRetryMs));
}

void InPipeReader::RetryDpc(PKDPC dpc, PVOID context, PVOID unused1, PVOID unused2)
{
    static_cast<InPipeReader*>(context)->Retry();
}

// A reader that is running only lacked a request packet; one that is not
// lacked its pipe reset, which needs PASSIVE_LEVEL: the recovery run does it.
void InPipeReader::Retry()
{
    KIRQL irql = AcquireLinkLock();
    mRetryArmed = false;
    const bool running = Running();
    if (!running && StartWanted() && !IsClosing()) {
        (void)QueueRecovery(true);
    }
    ReleaseLinkLock(irql);
    if (running) {
        SubmitReads();
    }
    irql = AcquireLinkLock();
    DropPending();
    ReleaseLinkLock(irql);
}

void InPipeReader::BuildRead(TransferNode* node)
{
    BuildPipeTransfer(node->requestBlock, &mPipe, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr,
                      node->mdl, node->bufferSize);
}

bool InPipeReader::SubmitNode(TransferNode* node, NTSTATUS* status)
{
    PDEVICE_OBJECT lower = mLowerLink->nextLowerDevice;
    PIRP irp = AllocateUrbRequest(lower, node->requestBlock);
    if (irp == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return false;
    }
    IoSetCompletionRoutine(irp, ReadCompletion, node, TRUE, TRUE, TRUE);
    *status = IofCallDriver(lower, irp);
    return true;
}

NTSTATUS InPipeReader::ReadCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    auto* node = static_cast<TransferNode*>(context);
    node->owner->OnReadComplete(irp, node);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the packet is freed already
}

void InPipeReader::OnReadComplete(PIRP irp, TransferNode* node)
{
    const KIRQL irql = AcquireLinkLock();
    node->completed = true;
    node->status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    // A read that completes while an earlier one is still out stays in the
    // list; the earlier one's completion hands both on.
    if (IsInFlightHead(&mInFlightList, node)) {
        while (TransferNode* head = TakeCompletedHead(&mInFlightList)) {
            FinishRead(head);
        }
    }
    DropInFlight();
    DropPending();
    ReleaseLinkLock(irql);
}

void InPipeReader::FinishRead(TransferNode* node)
{
    const USBD_STATUS urbStatus = node->requestBlock->UrbHeader.Status;
    if (NT_SUCCESS(node->status) && USBD_SUCCESS(urbStatus)) {
        node->transferred = node->requestBlock->UrbBulkOrInterruptTransfer.TransferBufferLength;
        mSink->DeliverRead(node);
        Change(StreamEvent::TransferDone);
    } else {
        Change(StreamEvent::TransferFailed);
        if (urbStatus == USBD_STATUS_DEVICE_GONE) {
            Change(StreamEvent::Halted);
        }
        TransferPool::ReturnNode(node);
    }
    if (ErrorCount() < 1) {
        Refill();
    } else if (Running()) {
        (void)ScheduleRecovery(false);
    }
}

void InPipeReader::Refill()
{
    if (!Running() || ErrorCount() >= 1) {
        return;
    }
    TakePending();
    if (!KeInsertQueueDpc(&mDpc, nullptr, nullptr)) {
        DropPending();  // already queued: that run submits for us
    }
}

void InPipeReader::SubmitDpc(PKDPC dpc, PVOID context, PVOID unused1, PVOID unused2)
{
    auto* reader = static_cast<InPipeReader*>(context);
    reader->SubmitReads();
    const KIRQL irql = reader->AcquireLinkLock();
    reader->DropPending();
    reader->ReleaseLinkLock(irql);
}
