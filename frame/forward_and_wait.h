// Synchronous send of a request to the next-lower driver. PASSIVE_LEVEL.
#pragma once

#include "platform/wdk.h"

// The caller has prepared the next stack location; the request is back in the
// caller's hands when the call returns. limitMs 0 waits as long as the lower
// driver takes; otherwise an expired limit cancels the request and, once the
// cancelled request has come back, gives STATUS_IO_TIMEOUT.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lowerDevice, PIRP request, ULONG limitMs);
