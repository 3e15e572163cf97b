// Where a transfer pool puts its buffers: every buffer page aligned, a fixed
// stride apart, inside one data area. Pure arithmetic, 32 bits like the
// sizes it serves; a layout that does not fit in 32 bits is refused.
#pragma once

#include "platform/wdk.h"

constexpr ULONG kTransferPageBytes = 4096;

// (size / page + 1) pages: a size that is an exact multiple of a page still
// gets one more. 0 when the stride does not fit in 32 bits.
constexpr ULONG TransferBufferStride(ULONG bufferSize)
{
    const ULONGLONG stride = ((ULONGLONG)bufferSize / kTransferPageBytes + 1) * kTransferPageBytes;
    return stride > 0xFFFFFFFFull ? 0 : (ULONG)stride;
}

// stride * count + one page, so the first buffer can start at the first page
// boundary above the area start. 0 when that does not fit in 32 bits.
constexpr ULONG TransferAreaSize(ULONG stride, ULONG count)
{
    const ULONGLONG size = (ULONGLONG)stride * count + kTransferPageBytes;
    return stride == 0 || size > 0xFFFFFFFFull ? 0 : (ULONG)size;
}

// The first page boundary strictly above the area start.
constexpr ULONG_PTR FirstTransferBuffer(ULONG_PTR areaStart)
{
    return (areaStart / kTransferPageBytes + 1) * kTransferPageBytes;
}

// Bytes of an array of count elements of elementSize, saturated so that an
// impossible count fails the allocation instead of wrapping.
constexpr SIZE_T SaturatedArrayBytes(ULONG count, SIZE_T elementSize)
{
    return elementSize != 0 && count > ~(SIZE_T)0 / elementSize ? ~(SIZE_T)0 : count * elementSize;
}
