// IofCompleteRequest: walks the stack locations upward from the current one,
// calling completion routines as the platform does, and finishes a packet
// that reaches the top.
#include "host/io/io.h"

namespace host::io {
namespace {

void ZeroStackLocation(PIO_STACK_LOCATION stack)
{
    // What the platform clears as completion passes a location; the routine
    // and its context stay.
    stack->MinorFunction = 0;
    stack->Flags = 0;
    stack->Control = 0;
    stack->Parameters.Others.Argument1 = nullptr;
    stack->Parameters.Others.Argument2 = nullptr;
    stack->Parameters.Others.Argument3 = nullptr;
    stack->Parameters.Others.Argument4 = nullptr;
    stack->FileObject = nullptr;
}

bool InvokesRoutine(PIRP irp, UCHAR control)
{
    const NTSTATUS status = irp->IoStatus.Status;
    // Cancelled: the Cancel flag (IoCancelIrp) or a packet completed with STATUS_CANCELLED.
    const bool cancelled = __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) || status == STATUS_CANCELLED;
    return (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
           (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) || (cancelled && (control & SL_INVOKE_ON_CANCEL));
}

// False when the packet must not be completed (capture mode goes on without it).
bool CheckCompletable(PIRP irp, const void* caller)
{
    if (LookUpIrp(irp) == IrpLookup::Freed) {
        Violation("request completed twice", caller, "IofCompleteRequest(%p): the packet was already freed",
                  static_cast<void*>(irp));
    }
    RequireLiveIrp(irp, caller, "IofCompleteRequest");
    if (irp->CurrentLocation > irp->StackCount) {
        return CheckOrCapture("request completed twice", caller,
                              "IofCompleteRequest(%p): no current stack location (it completed past its last one "
                              "before, or was never sent)",
                              static_cast<void*>(irp));
    }
    const void* routine = ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&irp->CancelRoutine));
    if (routine != nullptr) {
        if (!CheckOrCapture("request completed with its cancel routine set", caller,
                            "IofCompleteRequest(%p): cancel routine %s is still set", static_cast<void*>(irp),
                            SymbolName(routine).c_str())) {
            IoSetCancelRoutine(irp, nullptr);  // captured: complete it as if the driver had taken it back
        }
    }
    return true;
}

void ReportPendingVerdict(PendingVerdict verdict, const void* routine, NTSTATUS returned, CHAR location)
{
    if (verdict == PendingVerdict::PendingWithoutMark) {
        CheckOrCapture("STATUS_PENDING returned without IoMarkIrpPending", routine,
                       "location %d was not marked pending when it completed", location);
    } else if (verdict == PendingVerdict::MarkWithoutPending) {
        CheckOrCapture("IoMarkIrpPending without returning STATUS_PENDING", routine,
                       "location %d was marked pending, the routine returned 0x%08x", location,
                       static_cast<unsigned>(returned));
    }
}

void FinishAtTop(PIRP irp, const void* caller)
{
    if (OwnerOf(irp) == IrpOwner::Driver) {
        const void* allocator;
        {
            std::lock_guard guard(EntryLock(irp));
            allocator = EntryOf(irp)->allocator;
        }
        CheckOrCapture("driver-allocated request reached the top of its stack", caller,
                       "IofCompleteRequest(%p): no completion routine of its allocator %s took the packet back",
                       static_cast<void*>(irp), SymbolName(allocator).c_str());
        return;
    }
    NoteFinished(irp);
    FinishRoutine finish = TakeFinishRoutine(irp);
    if (finish) {
        finish(irp);  // may free the packet
    }
}

}  // namespace

void CompleteRequest(PIRP irp, const void* caller)
{
    CheckRequestIrql("IofCompleteRequest", irp, caller);
    if (!CheckCompletable(irp, caller)) {
        return;
    }
    CheckCompletion(irp, caller);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
    for (; irp->CurrentLocation <= irp->StackCount + 1;
         stack++, irp->CurrentLocation++, irp->Tail.Overlay.CurrentStackLocation++) {
        const CHAR location = static_cast<CHAR>(irp->CurrentLocation - 1);
        const bool marked = (stack->Control & SL_PENDING_RETURNED) != 0;
        irp->PendingReturned = marked;

        const void* inconsistent = nullptr;
        NTSTATUS returned = 0;
        PendingVerdict verdict = NoteLocationCompleted(irp, location, marked, &inconsistent, &returned);
        ReportPendingVerdict(verdict, inconsistent, returned, location);
        if (stack->MajorFunction == IRP_MJ_POWER) {
            CheckLocationLeft(irp, location);
        }

        if (stack->CompletionRoutine != nullptr && InvokesRoutine(irp, stack->Control)) {
            PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
            PVOID context = stack->Context;
            ZeroStackLocation(stack);
            // The routine belongs to the driver of the location above; a packet
            // its driver allocated without a location of its own has none.
            PDEVICE_OBJECT device =
                irp->CurrentLocation == irp->StackCount + 1 ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            const KIRQL irql = CurrentIrql();
            const NTSTATUS status = routine(device, irp, context);
            if (CurrentIrql() != irql) {
                CheckOrCapture("completion routine returned at another IRQL", reinterpret_cast<const void*>(routine),
                               "called at IRQL %d, returned at IRQL %d", irql, CurrentIrql());
            }
            if (status == STATUS_MORE_PROCESSING_REQUIRED) {
                return;  // the packet is the routine's again, maybe freed
            }
        } else {
            if (irp->CurrentLocation <= irp->StackCount && irp->PendingReturned) {
                IoMarkIrpPending(irp);  // no routine to do it: the mark travels up
            }
            ZeroStackLocation(stack);
        }
    }
    FinishAtTop(irp, caller);
}

}  // namespace host::io

ZORV_EXTERN_C_BEGIN

VOID IofCompleteRequest(PIRP Irp, CHAR PriorityBoost)
{
    host::SwitchPoint();
    host::io::CompleteRequest(Irp, __builtin_return_address(0));
}

ZORV_EXTERN_C_END
