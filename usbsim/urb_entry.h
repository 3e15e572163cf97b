// How a request block enters a bus port and how the port keeps it while it
// is pending: the parts the simulated bus and the libusb bus do alike. Each
// port keeps its own transfer record (any type with irp, urb and function)
// and its own cancel semantics.
#pragma once

#include "platform/wdk.h"

#include <algorithm>
#include <deque>
#include <list>
#include <memory>

namespace usbsim {

// The front door of a port's InternalDeviceControl. Anything but SUBMIT_URB
// goes to notSubmit (the bus device's default); a null URB is completed here
// with STATUS_INVALID_PARAMETER. Either way the result is null and *status
// is what the dispatch returns; otherwise a new record of the request.
template <class Transfer, class NotSubmit>
std::unique_ptr<Transfer> EnterUrb(PIRP irp, NTSTATUS* status, NotSubmit&& notSubmit)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        *status = notSubmit();
        return nullptr;
    }
    URB* urb = static_cast<URB*>(stack->Parameters.Others.Argument1);
    if (urb == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        irp->IoStatus.Information = 0;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        *status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    auto t = std::make_unique<Transfer>();
    t->irp = irp;
    t->urb = urb;
    t->function = urb->UrbHeader.Function;
    return t;
}

// Marks the request pending with its port in DriverContext[0], where the
// cancel routine finds it, and sets that routine. False when the request was
// cancelled before the routine was in place: nobody else will call it, so
// the caller cancels it itself.
inline bool ArmCancel(PIRP irp, void* port, PDRIVER_CANCEL routine)
{
    IoMarkIrpPending(irp);
    irp->Tail.Overlay.DriverContext[0] = port;
    IoSetCancelRoutine(irp, routine);
    return !(irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr);
}

// In a cancel routine: releases the cancel spin lock and returns the port
// ArmCancel stored.
template <class Port>
Port* PortOfCancelled(PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    return static_cast<Port*>(irp->Tail.Overlay.DriverContext[0]);
}

// The port's held transfers, and the list nodes of taken ones kept for the
// next (a port holds a request or two at a time, and a node's allocation
// and free cost more than the rest of holding it). Under the port's lock.
template <class Transfer>
struct HeldTransfers {
    std::list<std::unique_ptr<Transfer>> held;
    std::list<std::unique_ptr<Transfer>> spare;  // empty nodes

    void Hold(std::unique_ptr<Transfer> t)
    {
        if (spare.empty()) {
            held.push_back(std::move(t));
            return;
        }
        held.splice(held.end(), spare, spare.begin());
        held.back() = std::move(t);
    }
    auto begin() const { return held.begin(); }
    auto end() const { return held.end(); }
    size_t size() const { return held.size(); }
};

// The held transfer of a request, or null once it has been taken. Under the
// port's lock.
template <class Transfer>
Transfer* FindByIrp(const HeldTransfers<Transfer>& transfers, PIRP irp)
{
    const auto found = std::find_if(transfers.begin(), transfers.end(), [&](const auto& p) { return p->irp == irp; });
    return found == transfers.end() ? nullptr : found->get();
}

// Takes a held transfer off the ready queue and out of the port's ownership;
// the caller completes and frees it. Under the port's lock.
template <class Transfer>
Transfer* TakeTransfer(std::deque<Transfer*>& ready, HeldTransfers<Transfer>& transfers, Transfer& t)
{
    const auto queued = std::find(ready.begin(), ready.end(), &t);  // at most once
    if (queued != ready.end()) {
        ready.erase(queued);
    }
    auto& held = transfers.held;
    const auto owner = std::find_if(held.begin(), held.end(), [&](const auto& p) { return p.get() == &t; });
    Transfer* taken = owner->release();
    transfers.spare.splice(transfers.spare.end(), held, owner);
    return taken;
}

}  // namespace usbsim
