// The record at the front of every device extension of the driver: who owns
// the device object and the remove lock that keeps owner and device alive
// while a request is being handled.
#pragma once

#include "frame/pool_tag.h"
#include "platform/wdk.h"

class DeviceBase;

struct DeviceExtensionHeader {
    // Null while the device object is being deleted. Cleared while requests
    // may still arrive, so read and cleared atomically (OwnerOf, ClearOwner).
    DeviceBase* owner;
    IO_REMOVE_LOCK removeLock;
};

inline DeviceBase* OwnerOf(DeviceExtensionHeader* header)
{
    return static_cast<DeviceBase*>(ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&header->owner)));
}

inline void ClearOwner(DeviceExtensionHeader* header)
{
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&header->owner), nullptr);
}

constexpr ULONG kRemoveLockTag = PoolTag("KnRL");
// Follows the header; the device object's DeviceExtension points at it.
constexpr ULONG kDeviceSignature = PoolTag("KnDO");
constexpr ULONG kDeviceExtensionSize = sizeof(DeviceExtensionHeader) + sizeof(ULONG);

inline DeviceExtensionHeader* HeaderOf(PDEVICE_OBJECT deviceObject)
{
    return reinterpret_cast<DeviceExtensionHeader*>(static_cast<PUCHAR>(deviceObject->DeviceExtension) -
                                                    sizeof(DeviceExtensionHeader));
}
