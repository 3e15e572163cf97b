// Submitting libusb transfers, their callbacks, and finishing, pending,
// cancelling and completing request blocks.
#include "usbreal/real_port_internal.h"

#include "usbsim/urb_entry.h"
#include "usbsim/urb_functions.h"

#include <algorithm>
#include <cstring>

namespace usbreal {

namespace {

// How long a removal waits for libusb to call back the transfers it
// cancelled (a device that answers nothing any more).
constexpr LONGLONG kTransferDrainWait100ns = -50000000LL;  // 5 s, relative

void WriteLength(URB* urb, USHORT function, ULONG actual)
{
    switch (function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: urb->UrbBulkOrInterruptTransfer.TransferBufferLength = actual; break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: urb->UrbControlDescriptorRequest.TransferBufferLength = actual; break;
    default:
        if (usbsim::IsVendorOrClassFunction(function)) {
            urb->UrbControlVendorClassRequest.TransferBufferLength = actual;
        }
        break;
    }
}

}  // namespace

bool RealPort::SubmitLocked(Transfer& t)
{
    const int error = libusb_submit_transfer(t.xfer);
    if (error != LIBUSB_SUCCESS) {
        libusb_free_transfer(t.xfer);
        t.xfer = nullptr;
        FinishLocked(t, usbsim::StatusesFor(UsbdStatusOfError(error)));
        return false;
    }
    if (mInFlight++ == 0) {
        KeClearEvent(&mIdle);
    }
    return true;
}

void LIBUSB_CALL RealPort::TransferDone(libusb_transfer* transfer)
{
    Transfer* t = static_cast<Transfer*>(transfer->user_data);
    t->port->OnTransferDone(*t, transfer);
}

// On the bus's event thread: the result is kept and the DPC completes it.
void RealPort::OnTransferDone(Transfer& t, libusb_transfer* transfer)
{
    Locked lock(*this);
    t.actual = static_cast<ULONG>(std::max(transfer->actual_length, 0));
    if (!t.control.empty()) {
        t.actual = std::min(t.actual, t.capacity);
        if (t.in && t.actual > 0) {
            std::memcpy(t.buffer, t.control.data() + LIBUSB_CONTROL_SETUP_SIZE, t.actual);
        }
    }
    USBD_STATUS status = UsbdStatusOf(transfer->status);
    if (mGone && status == USBD_STATUS_CANCELED) {
        status = USBD_STATUS_DEVICE_GONE;  // cancelled because the device left
    }
    libusb_free_transfer(transfer);
    t.xfer = nullptr;
    if (--mInFlight == 0) {
        KeSetEvent(&mIdle, IO_NO_INCREMENT, FALSE);
    }
    if (Pipe* pipe = PipeLocked(reinterpret_cast<USBD_PIPE_HANDLE>(t.pipe)); pipe != nullptr && pipe->inFlight > 0) {
        pipe->inFlight--;
        pipe->lowInFlight = std::min(pipe->lowInFlight, pipe->inFlight);
    }
    FinishLocked(t, usbsim::StatusesFor(status));
    if (t.pipe != 0) {
        CheckAbortsLocked(t.pipe);
    }
}

void RealPort::FinishLocked(Transfer& t, usbsim::UrbStatuses statuses)
{
    if (t.state == Transfer::State::Finished) {
        return;
    }
    if (!t.malformed) {
        WriteLength(t.urb, t.function, t.actual);
    }
    t.urb->UrbHeader.Status = statuses.urb;
    t.irp->IoStatus.Status = statuses.irp;
    t.irp->IoStatus.Information = 0;
    t.state = Transfer::State::Finished;
    if (t.pending) {
        mReady.push_back(&t);
        KeInsertQueueDpc(&mDrainDpc, nullptr, nullptr);
    }
}

// An abort completes once no transfer of its pipe is left unfinished; the
// pipe's cancelled transfers are ahead of it in the ready queue.
void RealPort::CheckAbortsLocked(uintptr_t pipe)
{
    const bool busy = std::any_of(mTransfers.begin(), mTransfers.end(), [&](const auto& t) {
        return !t->abort && t->pipe == pipe && t->state == Transfer::State::Active;
    });
    if (busy) {
        return;
    }
    for (const auto& t : mTransfers) {
        if (t->abort && t->pipe == pipe) {
            FinishLocked(*t, usbsim::StatusesFor(USBD_STATUS_SUCCESS));
        }
    }
}

void RealPort::CancelInFlightLocked(uintptr_t pipe)
{
    for (const auto& t : mTransfers) {
        if (t->xfer != nullptr && (pipe == 0 || t->pipe == pipe)) {
            libusb_cancel_transfer(t->xfer);  // NOT_FOUND: its callback is on its way
        }
    }
}

RealPort::Transfer* RealPort::TakeLocked(Transfer& t)
{
    return usbsim::TakeTransfer(mReady, mTransfers, t);
}

NTSTATUS RealPort::SettleAtDispatch(Transfer* t, Locked& lock)
{
    if (t->state == Transfer::State::Finished) {
        TakeLocked(*t);
        lock.Unlock();
        const NTSTATUS status = t->irp->IoStatus.Status;
        CompleteNow(t);
        return status;
    }
    t->pending = true;
    t->cancelArmed = true;
    if (!usbsim::ArmCancel(t->irp, this, CancelRoutine)) {
        t->cancelArmed = false;
        if (t->xfer != nullptr) {
            libusb_cancel_transfer(t->xfer);
        } else {
            FinishLocked(*t, usbsim::StatusesFor(USBD_STATUS_CANCELED));
        }
    }
    return STATUS_PENDING;
}

void RealPort::CancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    usbsim::PortOfCancelled<RealPort>(irp)->Cancel(irp);
}

// A transfer still on the device is cancelled there and completes through
// its callback; one finished meanwhile, or one the device never saw (an
// abort waiting), completes here.
void RealPort::Cancel(PIRP irp)
{
    Transfer* t = nullptr;
    {
        Locked lock(*this);
        Transfer* found = usbsim::FindByIrp(mTransfers, irp);
        if (found == nullptr) {
            return;
        }
        Transfer& transfer = *found;
        transfer.cancelArmed = false;
        transfer.cancelRan = true;
        if (transfer.xfer != nullptr) {
            libusb_cancel_transfer(transfer.xfer);
            return;
        }
        FinishLocked(transfer, usbsim::StatusesFor(USBD_STATUS_CANCELED));  // a finished one keeps its result
        t = TakeLocked(transfer);
    }
    CompleteNow(t);
}

void RealPort::DrainDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    static_cast<RealPort*>(context)->Drain();
}

// One drain at a time, so the ready queue completes in order.
void RealPort::Drain()
{
    Locked lock(*this);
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

void RealPort::CompleteNow(Transfer* t)
{
    std::unique_ptr<Transfer> owned(t);
    IofCompleteRequest(t->irp, IO_NO_INCREMENT);
}

void RealPort::WaitForTransfers()
{
    {
        Locked lock(*this);
        if (mInFlight == 0) {
            return;
        }
    }
    LARGE_INTEGER wait;
    wait.QuadPart = kTransferDrainWait100ns;
    KeWaitForSingleObject(&mIdle, Executive, KernelMode, FALSE, &wait);
}

}  // namespace usbreal
