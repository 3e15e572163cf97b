// Walking a configuration descriptor set by bLength, as USB 2.0 (9.5) lays
// descriptors end to end. Pure logic on the bytes the device returned: no
// kernel calls, no field read past a descriptor or past the returned length.
#pragma once

#include "platform/wdk.h"

// Offsets into the set; kDescriptorNone marks "no descriptor found".
constexpr ULONG kDescriptorNone = 0xFFFFFFFFu;

class DescriptorWalk {
public:
    DescriptorWalk(const UCHAR* start, ULONG length) : mStart(start), mLength(length) {}

    // A whole descriptor of at least two bytes starts at offset and ends
    // before the end of the set.
    bool IsUsable(ULONG offset) const;
    // The offset after the usable descriptor at offset.
    ULONG Next(ULONG offset) const { return offset + mStart[offset]; }

    // The first descriptor of the type at or after offset that is long
    // enough to be read as one (a shorter one is skipped); the walk stops at
    // the first unusable position.
    ULONG Find(ULONG offset, UCHAR descriptorType, ULONG minimumLength) const;
    ULONG FindInterface(ULONG offset) const;
    ULONG FindEndpoint(ULONG offset) const;

    const UCHAR* At(ULONG offset) const { return mStart + offset; }
    ULONG OffsetOf(const void* descriptor) const { return (ULONG)(static_cast<const UCHAR*>(descriptor) - mStart); }
    ULONG Length() const { return mLength; }

private:
    const UCHAR* mStart;
    ULONG mLength;
};
