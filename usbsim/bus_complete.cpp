// Finishing a request block, pending it, cancelling it and completing it.
// A transfer is completed through exactly one of: its dispatch (inline), the
// DPC's drain of the ready queue, CompleteHeld, or the cancel routine. Each
// of them takes the transfer off mTransfers under mLock before it completes
// it, and only a path that cleared the cancel routine (or is the cancel
// routine) may take a pending one.
#include "usbsim/bus_port.h"
#include "usbsim/urb_entry.h"
#include "usbsim/urb_functions.h"

#include "host/core/host.h"

#include <algorithm>

namespace usbsim {

namespace {

// Where a request block reports the bytes moved.
void WriteLength(URB* urb, USHORT function, ULONG actual)
{
    switch (function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: urb->UrbBulkOrInterruptTransfer.TransferBufferLength = actual; break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: urb->UrbControlDescriptorRequest.TransferBufferLength = actual; break;
    default:
        if (IsVendorOrClassFunction(function)) {
            urb->UrbControlVendorClassRequest.TransferBufferLength = actual;
        }
        break;
    }
}

}  // namespace

void BusPort::FinishLocked(Transfer& t, UrbStatuses statuses, bool fromWire)
{
    if (t.state == Transfer::State::Finished) {
        return;
    }
    if (t.pipe != 0) {
        const auto pipe = mPipes.find(t.pipe);
        if (pipe != mPipes.end()) {
            auto& queue = pipe->second.queue;
            const auto queued = std::find(queue.begin(), queue.end(), &t);  // at most once
            if (queued != queue.end()) {
                queue.erase(queued);
            }
        }
    }
    if (t.state == Transfer::State::Held) {
        mHeld.erase(std::remove(mHeld.begin(), mHeld.end(), &t), mHeld.end());
    }
    if (!t.malformed) {
        WriteLength(t.urb, t.function, t.actual);
    }
    t.urb->UrbHeader.Status = statuses.urb;
    t.irp->IoStatus.Status = statuses.irp;
    t.irp->IoStatus.Information = 0;

    const bool holdable = t.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && t.pipeEndpoint &&
                          mHoldEndpoints.count(*t.pipeEndpoint) != 0;
    if (fromWire && holdable && t.state == Transfer::State::Active) {
        t.state = Transfer::State::Held;
        mHeld.push_back(&t);
        return;
    }
    t.state = Transfer::State::Finished;
    if (fromWire && t.wireDoneUs && *t.wireDoneUs > NowUs()) {
        t.onSchedule = true;  // completes once its last frame has passed
        ArmTimerLocked(NowMs());
        return;
    }
    if (t.pending) {
        QueueReadyLocked(t);
    }
}

void BusPort::FailOutstandingLocked(UrbStatuses statuses)
{
    for (const auto& t : mTransfers) {
        FinishLocked(*t, statuses);
    }
}

void BusPort::QueueReadyLocked(Transfer& t)
{
    mReady.push_back(&t);
    KickLocked();
}

Transfer* BusPort::TakeLocked(Transfer& t)
{
    return TakeTransfer(mReady, mTransfers, t);
}

bool BusPort::ChooseInline()
{
    switch (mMode) {
    case CompletionMode::Inline: return true;
    case CompletionMode::Deferred: return false;
    case CompletionMode::Seeded:
    default: return (host::Random() & 1) != 0;
    }
}

// The end of a dispatch: a finished request may complete right here;
// anything else is marked pending, made cancellable and left to the DPC,
// the hooks or the cancel routine.
NTSTATUS BusPort::SettleAtDispatch(Transfer* t, Locked& lock)
{
    if (t->state == Transfer::State::Finished && !t->completeLater && !t->onSchedule && ChooseInline()) {
        TakeLocked(*t);
        lock.Unlock();
        const NTSTATUS status = t->irp->IoStatus.Status;
        CompleteNow(t);
        return status;
    }
    const bool finished = t->state == Transfer::State::Finished;
    t->pending = true;
    t->cancelArmed = true;
    if (!ArmCancel(t->irp, this, CancelRoutine)) {
        t->cancelArmed = false;
        FinishLocked(*t, StatusesFor(USBD_STATUS_CANCELED));
    }
    if (finished && !t->onSchedule) {
        QueueReadyLocked(*t);
    }
    return STATUS_PENDING;
}

void BusPort::CancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    PortOfCancelled<BusPort>(irp)->Cancel(irp);
}

void BusPort::Cancel(PIRP irp)
{
    Transfer* t = nullptr;
    {
        Locked lock(*this);
        Transfer* found = FindByIrp(mTransfers, irp);
        if (found == nullptr) {
            return;
        }
        Transfer& transfer = *found;
        transfer.cancelArmed = false;
        FinishLocked(transfer, StatusesFor(USBD_STATUS_CANCELED));  // a finished one keeps its result
        t = TakeLocked(transfer);
    }
    CompleteNow(t);
}

// One drain at a time, so the ready queue completes in order; a DPC that
// finds a drain running leaves the rest to it.
void BusPort::Drain()
{
    Locked lock(*this);
    DrainLocked(lock);
}

void BusPort::DrainLocked(Locked& lock)
{
    if (mDraining) {
        return;
    }
    mDraining = true;
    while (!mReady.empty()) {
        Transfer& t = *mReady.front();
        mReady.pop_front();
        if (t.cancelArmed && IoSetCancelRoutine(t.irp, nullptr) == nullptr) {
            continue;  // the cancel routine has it
        }
        t.cancelArmed = false;
        Transfer* taken = TakeLocked(t);
        lock.Unlock();
        CompleteNow(taken);
        lock.Relock();
    }
    mDraining = false;
}

UrbEvent BusPort::TraceEvent(const Transfer& t, UrbStage stage) const
{
    UrbEvent event;
    event.stage = stage;
    event.id = t.id;
    event.time = host::Now();
    event.deviceAddress = mIdentity.deviceAddress;
    event.function = t.function;
    event.endpoint = t.endpoint;
    event.type = t.type;
    event.interval = t.interval;
    event.flags = t.flags;
    return event;
}

void BusPort::CompleteNow(Transfer* t)
{
    std::unique_ptr<Transfer> owned(t);
    UrbEvent event = TraceEvent(*t, UrbStage::Completed);
    if (t->wireDoneUs) {
        event.time = static_cast<int64_t>(*t->wireDoneUs) * 10;  // off the wire, on the bus's schedule
    }
    event.length = t->actual;
    if (t->in && t->buffer != nullptr && mTrace->KeepsData()) {
        event.data.assign(t->buffer, t->buffer + t->actual);
    }
    event.irpStatus = t->irp->IoStatus.Status;
    event.urbStatus = t->urb->UrbHeader.Status;
    mTrace->Record(std::move(event));
    IofCompleteRequest(t->irp, IO_NO_INCREMENT);
}

}  // namespace usbsim
