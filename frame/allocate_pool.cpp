/*
 * Keeps one record of the kernel version and picks the pool type of each allocation from it. Until
 * RecordOsVersion has run the record is zero, and NonPagedPool is passed on unchanged.
 */
#include "frame/allocate_pool.h"

namespace {

// Written once in DriverEntry, before any device exists; read-only afterwards.
RTL_OSVERSIONINFOW gOsVersion;

bool HasNonExecutablePool()
{
    // The minor number counts only under major 6: 6.1 fails, 6.2 and 10.0 pass.
    return gOsVersion.dwMajorVersion > 6 || (gOsVersion.dwMajorVersion == 6 && gOsVersion.dwMinorVersion >= 2);
}

}  // namespace

void RecordOsVersion()
{
    RtlZeroMemory(&gOsVersion, sizeof(gOsVersion));
    gOsVersion.dwOSVersionInfoSize = sizeof(gOsVersion);
    RtlGetVersion(&gOsVersion);
}

POOL_TYPE EffectivePoolType(POOL_TYPE poolType)
{
    if (poolType == NonPagedPool && HasNonExecutablePool()) {
        return NonPagedPoolNx;
    }
    return poolType;
}

PVOID AllocatePool(POOL_TYPE poolType, SIZE_T size, ULONG tag, bool zero)
{
    PVOID block = ExAllocatePoolWithTag(EffectivePoolType(poolType), size, tag);
    if (block != nullptr && zero) {
        RtlZeroMemory(block, size);
    }
    return block;
}
