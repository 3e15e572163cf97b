// One interface of the configuration (alternate setting 0), with a copy of
// its interface information whose pipes are known before the configuration
// is selected and carry the bus driver's handles after it.
#pragma once

#include "platform/wdk.h"
#include "usb/descriptor_walk.h"

// One zero-filled allocation (tag "UsbC"): this record, then the copy of the
// interface information (its Length bytes).
struct UsbInterface {
    LIST_ENTRY link;                                      // UsbConfiguration's records
    const USB_INTERFACE_DESCRIPTOR* interfaceDescriptor;  // inside the descriptor buffer
    PUSBD_INTERFACE_INFORMATION interfaceInformation;     // the copy that follows
};
static_assert(sizeof(UsbInterface) % alignof(USBD_INTERFACE_INFORMATION) == 0,
              "the interface information copy follows the record aligned");

// Before selection every pipe asks for this transfer size unless the owner
// writes another through FindPipe.
constexpr ULONG kDefaultMaximumTransferSizeBytes = 4096;

inline PUSBD_PIPE_INFORMATION InterfacePipe(PUSBD_INTERFACE_INFORMATION info, ULONG index)
{
    PUSBD_PIPE_INFORMATION pipes = info->Pipes;  // as many as NumberOfPipes follow
    return pipes + index;
}

// Fills every pipe of info from the endpoint descriptors that follow the
// interface descriptor at interfaceOffset (class-specific descriptors and
// later interfaces are walked over). False when too few endpoints follow.
bool FillPipesFromEndpoints(PUSBD_INTERFACE_INFORMATION info, const DescriptorWalk& walk, ULONG interfaceOffset);

// Builds the record for one interface list entry whose Interface pointer the
// USBD library has set; null when no memory or too few endpoints.
UsbInterface* BuildUsbInterface(const USBD_INTERFACE_LIST_ENTRY& entry, const DescriptorWalk& walk);
void FreeUsbInterface(UsbInterface* record);
