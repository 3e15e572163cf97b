/*
 * Turns one interface list entry into a self-contained record that stays usable after the select
 * request is freed. BuildUsbInterface checks that the source is large enough for its pipes, copies
 * it behind the record and has FillPipesFromEndpoints describe the pipes from the descriptor set,
 * so they can be searched before the bus driver has selected anything.
 */
#include "usb/usb_interface.h"

#include "frame/allocate_pool.h"
#include "usb/usb_tags.h"

namespace {

// The library sizes the information from bNumEndpoints; a copy whose pipes
// would not fit inside its Length is not filled.
bool PipesFit(const USBD_INTERFACE_INFORMATION* info)
{
    // Testing the header size first keeps the unsigned subtraction from wrapping. On x64 the
    // header and each pipe take 24 bytes, so a Length of 72 has room for two pipes and is refused
    // for three.
    const ULONG header = (ULONG)offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    return info->Length >= header && (info->Length - header) / sizeof(USBD_PIPE_INFORMATION) >= info->NumberOfPipes;
}

}  // namespace

bool FillPipesFromEndpoints(PUSBD_INTERFACE_INFORMATION info, const DescriptorWalk& walk, ULONG interfaceOffset)
{
    ULONG cursor = interfaceOffset;
    for (ULONG i = 0; i < info->NumberOfPipes; i++) {
        const ULONG at = walk.FindEndpoint(cursor);
        if (at == kDescriptorNone) {
            return false;
        }
        const auto* endpoint = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(walk.At(at));
        PUSBD_PIPE_INFORMATION pipe = InterfacePipe(info, i);
        pipe->MaximumPacketSize = endpoint->wMaxPacketSize;
        pipe->EndpointAddress = endpoint->bEndpointAddress;
        pipe->Interval = endpoint->bInterval;
        // The low two bits hold the transfer type and match the USBD_PIPE_TYPE values: 2 is bulk,
        // 3 is interrupt.
        pipe->PipeType = (USBD_PIPE_TYPE)(endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        pipe->PipeHandle = nullptr;
        pipe->MaximumTransferSize = kDefaultMaximumTransferSizeBytes;
        // Moves past the endpoint just used; otherwise every pipe would be filled from the same
        // one.
        cursor = walk.Next(at);
    }
    return true;
}

UsbInterface* BuildUsbInterface(const USBD_INTERFACE_LIST_ENTRY& entry, const DescriptorWalk& walk)
{
    const PUSBD_INTERFACE_INFORMATION source = entry.Interface;
    if (!PipesFit(source)) {
        return nullptr;
    }
    auto* record = static_cast<UsbInterface*>(
        AllocatePool(NonPagedPool, sizeof(UsbInterface) + source->Length, kUsbConfigurationTag, true));
    if (record == nullptr) {
        return nullptr;
    }
    InitializeListHead(&record->link);
    record->interfaceDescriptor = entry.InterfaceDescriptor;
    record->interfaceInformation = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record + 1);
    RtlCopyMemory(record->interfaceInformation, source, source->Length);
    if (!FillPipesFromEndpoints(record->interfaceInformation, walk, walk.OffsetOf(entry.InterfaceDescriptor))) {
        FreeUsbInterface(record);
        return nullptr;
    }
    return record;
}

void FreeUsbInterface(UsbInterface* record)
{
    ExFreePoolWithTag(record, kUsbConfigurationTag);
}
