// The device's first configuration: its descriptor set, one record per
// interface with the pipes known before selection (so the owner can set
// each pipe's maximum transfer size), the selection itself and the pipe
// lookups. Used from the link's start and stop at PASSIVE_LEVEL, one caller
// at a time; no locking of its own.
//
// States: empty -> (PrepareSelectConfiguration) prepared: descriptor set,
// interface list, select request, records with provisional pipes ->
// (SelectConfiguration) configured: descriptor set, records with pipe
// handles -> (Unconfigure) descriptor set only -> (ReleaseConfiguration)
// empty. A failed SelectConfiguration stays prepared; a failed
// PrepareSelectConfiguration leaves the object empty.
#pragma once

#include "frame/lower_device_link.h"
#include "platform/wdk.h"
#include "usb/usb_interface.h"
#include "usb/usb_pipe.h"

// The largest descriptor set read; wTotalLength above it is refused before
// anything is allocated.
constexpr ULONG kMaximumConfigurationBytes = 4096;

class UsbConfiguration {
public:
    UsbConfiguration();
    ~UsbConfiguration();

    NTSTATUS PrepareSelectConfiguration(LowerDeviceLink* lowerDeviceLink);
    // The first pipe, in interface and pipe order, of the type and direction
    // (bit 7 of EndpointAddress set = IN). The owner may write
    // MaximumTransferSize through it until SelectConfiguration.
    PUSBD_PIPE_INFORMATION FindPipe(USBD_PIPE_TYPE pipeType, bool wantIn);
    NTSTATUS SelectConfiguration(LowerDeviceLink* lowerDeviceLink);
    // tellDevice: send a select-configuration request without a descriptor
    // (result ignored). The records go either way; the descriptor set stays.
    void Unconfigure(LowerDeviceLink* lowerDeviceLink, bool tellDevice);
    void ReleaseConfiguration();
    bool IsConfigured() const { return mConfigured; }

    // The interface records in descriptor order; null after the last.
    UsbInterface* FirstInterface() const;
    UsbInterface* NextInterface(const UsbInterface* record) const;

private:
    // Steps that read the set and build the records; each failure returns
    // its status and PrepareSelectConfiguration releases what was built.
    NTSTATUS ReadDescriptorSet(LowerDeviceLink* lowerDeviceLink, UCHAR* interfaceCount);
    NTSTATUS BuildInterfaceRecords(UCHAR interfaceCount);
    // Walks the records beside the interface list entries; false when they
    // disagree (an entry missing, no information, different lengths).
    bool RecordsMatchRequest() const;
    void FreeInterfaceRecords();
    void FreeSelectRequest();

    PUCHAR mDescriptor;                            // the descriptor set as read; tag "UsbC"
    ULONG mDescriptorLength;                       // bytes the device returned
    PUSBD_INTERFACE_LIST_ENTRY mInterfaceList;     // bNumInterfaces + 1 entries, the last zero
    PUSBD_INTERFACE_LIST_ENTRY mInterfaceListEnd;  // the terminating entry
    PURB mSelectRequest;                           // from USBD_CreateConfigurationRequestEx
    LIST_ENTRY mInterfaces;                        // UsbInterface records, descriptor order
    bool mConfigured;
};

// Copies the first pipe whose EndpointAddress equals endpointAddress (all
// eight bits) into pipe and points it at lowerDeviceLink; STATUS_UNSUCCESSFUL
// and pipe unchanged when there is none.
NTSTATUS BindPipe(UsbPipe* pipe, LowerDeviceLink* lowerDeviceLink, const UsbConfiguration* configuration,
                  UCHAR endpointAddress);

// Step 7 of the preparation, pure: the interface descriptors of alternate
// setting 0 in walk order into the first count entries of list.
// STATUS_BAD_DESCRIPTOR_FORMAT unless there are exactly count of them.
NTSTATUS CollectInterfaceDescriptors(const DescriptorWalk& walk, PUSBD_INTERFACE_LIST_ENTRY list, ULONG count);
