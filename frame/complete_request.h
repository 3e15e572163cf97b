// The one way the driver completes a request it finishes itself: status and
// byte count set together, no priority boost. Returns the status, so a
// dispatch routine can return what it completed with.
#pragma once

#include "platform/wdk.h"

inline NTSTATUS CompleteRequest(PIRP request, NTSTATUS status, ULONG_PTR information)
{
    request->IoStatus.Status = status;
    request->IoStatus.Information = information;
    IofCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}
