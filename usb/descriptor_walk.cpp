/*
 * Steps through length-prefixed descriptors to find the first of a wanted type. Find checks each
 * position with IsUsable before reading it or moving on with Next.
 */
#include "usb/descriptor_walk.h"

bool DescriptorWalk::IsUsable(ULONG offset) const
{
    // The order matters: for an offset past the end, the unsigned subtraction would wrap.
    if (offset >= mLength || mLength - offset < sizeof(USB_COMMON_DESCRIPTOR)) {
        return false;
    }
    const ULONG bLength = mStart[offset];
    // A length of 0 would keep Next at the same offset and Find looping forever.
    return bLength >= sizeof(USB_COMMON_DESCRIPTOR) && bLength <= mLength - offset;
}

ULONG DescriptorWalk::Find(ULONG offset, UCHAR descriptorType, ULONG minimumLength) const
{
    for (; IsUsable(offset); offset = Next(offset)) {
        const auto* common = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(mStart + offset);
        if (common->bDescriptorType == descriptorType && common->bLength >= minimumLength) {
            return offset;
        }
    }
    return kDescriptorNone;
}

ULONG DescriptorWalk::FindInterface(ULONG offset) const
{
    return Find(offset, USB_INTERFACE_DESCRIPTOR_TYPE, sizeof(USB_INTERFACE_DESCRIPTOR));
}

ULONG DescriptorWalk::FindEndpoint(ULONG offset) const
{
    return Find(offset, USB_ENDPOINT_DESCRIPTOR_TYPE, sizeof(USB_ENDPOINT_DESCRIPTOR));
}
