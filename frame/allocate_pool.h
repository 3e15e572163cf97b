// Tagged pool allocation for every block and object of the driver.
#pragma once

#include "platform/wdk.h"

// NonPagedPool becomes NonPagedPoolNx from version 6.2 on, where the kernel
// offers non-executable non-paged pool; other types pass unchanged. Null is
// the only report of failure. Callable up to DISPATCH_LEVEL for non-paged pool.
PVOID AllocatePool(POOL_TYPE poolType, SIZE_T size, ULONG tag, bool zero);

// The pool type AllocatePool asks the kernel for, on the version recorded.
POOL_TYPE EffectivePoolType(POOL_TYPE poolType);

// Fills the version record once, from DriverEntry, before the first allocation
// that depends on it.
void RecordOsVersion();
