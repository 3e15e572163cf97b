// Cancellation: the cancel spin lock and IoCancelIrp. Who owns a pended
// packet is decided by the atomic exchange of its cancel routine: IoCancelIrp
// calls the routine only if it took it; a driver completes the packet only
// if it took it back itself.
#include "host/io/io.h"

namespace host::io {
namespace {

KSPIN_LOCK gCancelSpinLock;  // the platform's one cancel spin lock; DISPATCH_LEVEL

}  // namespace

BOOLEAN CancelIrp(PIRP irp, const void* caller)
{
    RequireLiveIrp(irp, caller, "IoCancelIrp");
    __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_RELEASE);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    auto routine = reinterpret_cast<PDRIVER_CANCEL>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&irp->CancelRoutine), nullptr));
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (irp->CurrentLocation > irp->StackCount) {
        Violation("cancel routine set on a completed request", caller,
                  "IoCancelIrp(%p): cancel routine %s was set after the packet completed", static_cast<void*>(irp),
                  SymbolName(reinterpret_cast<const void*>(routine)).c_str());
    }
    irp->CancelIrql = irql;
    const size_t held = LocksHeldByCurrentThread();
    routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
    // The routine releases the cancel spin lock, at the packet's CancelIrql.
    if (LocksHeldByCurrentThread() >= held) {
        CheckOrCapture("cancel routine returned without releasing the cancel spin lock",
                       reinterpret_cast<const void*>(routine),
                       "it returned holding %zu locks; IoReleaseCancelSpinLock(Irp->CancelIrql) releases the cancel "
                       "spin lock",
                       LocksHeldByCurrentThread());
    }
    return TRUE;
}

}  // namespace host::io

ZORV_EXTERN_C_BEGIN

VOID IoAcquireCancelSpinLock(PKIRQL Irql)
{
    *Irql = KeAcquireSpinLockRaiseToDpc(&host::io::gCancelSpinLock);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&host::io::gCancelSpinLock, Irql);
}

BOOLEAN IoCancelIrp(PIRP Irp)
{
    return host::io::CancelIrp(Irp, __builtin_return_address(0));
}

ZORV_EXTERN_C_END
