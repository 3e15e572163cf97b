// The rules of IofCallDriver and IofCompleteRequest that hold for every
// request: the IRQL they run at, and a final status at completion (never
// STATUS_PENDING, nor the driver's own marker of a request not finished).
#include "host/io/io.h"

#include <atomic>

namespace host::io {
namespace {

std::atomic<NTSTATUS> gIncompleteMarker{0};  // read on every completion; no hand-over

}  // namespace

void CheckRequestIrql(const char* service, PIRP irp, const void* caller)
{
    const KIRQL irql = CurrentIrql();
    if (irql > DISPATCH_LEVEL) {
        Violation("request service above DISPATCH_LEVEL", caller, "%s(%p) at IRQL %d", service, static_cast<void*>(irp),
                  irql);
    }
}

void CheckCompletion(PIRP irp, const void* caller)
{
    const NTSTATUS status = irp->IoStatus.Status;
    const NTSTATUS marker = gIncompleteMarker.load(std::memory_order_relaxed);
    if (status == STATUS_PENDING) {
        CheckOrCapture("request completed as still pending", caller,
                       "IofCompleteRequest(%p) with IoStatus.Status STATUS_PENDING: a completed request carries its "
                       "final status",
                       static_cast<void*>(irp));
    } else if (marker != 0 && status == marker) {
        CheckOrCapture("request completed as still pending", caller,
                       "IofCompleteRequest(%p) with IoStatus.Status 0x%08x, the driver's marker of a request not "
                       "finished yet",
                       static_cast<void*>(irp), static_cast<unsigned>(status));
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_POWER || stack->MajorFunction == IRP_MJ_SYSTEM_CONTROL) {
        CheckPassedDown(irp, stack, caller);
    }
}

}  // namespace host::io

namespace host {

void SetIncompleteStatusMarker(NTSTATUS marker)
{
    io::gIncompleteMarker.store(marker, std::memory_order_relaxed);
}

}  // namespace host
