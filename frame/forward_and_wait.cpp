#include "frame/forward_and_wait.h"

#include "frame/relative_timeout.h"

namespace {

IO_COMPLETION_ROUTINE RequestCameBack;

// Keeps the request with the caller. Only a request that went pending has a
// caller waiting for the event; one completed within the call is back
// before IofCallDriver returns.
NTSTATUS RequestCameBack(PDEVICE_OBJECT, PIRP request, PVOID context)
{
    if (request->PendingReturned) {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS WaitUnbounded(KEVENT* event)
{
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
}

}  // namespace

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lowerDevice, PIRP request, ULONG limitMs)
{
    KEVENT cameBack;
    KeInitializeEvent(&cameBack, NotificationEvent, FALSE);
    IoSetCompletionRoutine(request, RequestCameBack, &cameBack, TRUE, TRUE, TRUE);
    if (IofCallDriver(lowerDevice, request) != STATUS_PENDING) {
        return request->IoStatus.Status;
    }
    if (limitMs == 0) {
        WaitUnbounded(&cameBack);
        return request->IoStatus.Status;
    }
    LARGE_INTEGER timeout = RelativeTimeout(limitMs);
    NTSTATUS waited = KeWaitForSingleObject(&cameBack, Executive, KernelMode, FALSE, &timeout);
    if (waited == STATUS_SUCCESS) {
        return request->IoStatus.Status;
    }
    IoCancelIrp(request);
    WaitUnbounded(&cameBack);
    return waited == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : waited;
}
