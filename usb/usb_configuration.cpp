#include "usb/usb_configuration.h"

#include "frame/allocate_pool.h"
#include "usb/control_request.h"
#include "usb/submit_urb_sync.h"
#include "usb/usb_tags.h"

namespace {

UsbInterface* RecordOf(PLIST_ENTRY link)
{
    return CONTAINING_RECORD(link, UsbInterface, link);
}

}  // namespace

UsbConfiguration::UsbConfiguration()
    : mDescriptor(nullptr), mDescriptorLength(0), mInterfaceList(nullptr), mInterfaceListEnd(nullptr),
      mSelectRequest(nullptr), mConfigured(false)
{
    InitializeListHead(&mInterfaces);
}

UsbConfiguration::~UsbConfiguration()
{
    ReleaseConfiguration();
}

NTSTATUS UsbConfiguration::PrepareSelectConfiguration(LowerDeviceLink* lowerDeviceLink)
{
    // The steps below overwrite the pointers without freeing them, so whatever an earlier
    // preparation left has to go first.
    ReleaseConfiguration();
    UCHAR interfaceCount = 0;
    NTSTATUS status = ReadDescriptorSet(lowerDeviceLink, &interfaceCount);
    // No release is needed here: ReadDescriptorSet frees its own buffer when its second read
    // fails.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = BuildInterfaceRecords(interfaceCount);
    if (!NT_SUCCESS(status)) {
        ReleaseConfiguration();
    }
    return status;
}

NTSTATUS UsbConfiguration::ReadDescriptorSet(LowerDeviceLink* lowerDeviceLink, UCHAR* interfaceCount)
{
    USB_CONFIGURATION_DESCRIPTOR header;
    ULONG returned = 0;
    NTSTATUS status =
        GetDescriptor(lowerDeviceLink, USB_CONFIGURATION_DESCRIPTOR_TYPE, &header, sizeof(header), &returned);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (returned != sizeof(header)) {
        return STATUS_INVALID_BLOCK_LENGTH;
    }
    const ULONG total = header.wTotalLength;
    if (total < sizeof(header) || total > kMaximumConfigurationBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    mDescriptor = static_cast<PUCHAR>(AllocatePool(NonPagedPool, total, kUsbConfigurationTag, true));
    if (mDescriptor == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    mDescriptorLength = total;
    status = GetDescriptor(lowerDeviceLink, USB_CONFIGURATION_DESCRIPTOR_TYPE, mDescriptor, total, &returned);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(mDescriptor, kUsbConfigurationTag);
        mDescriptor = nullptr;
        mDescriptorLength = 0;
        return status;
    }
    mDescriptorLength = returned;
    // The set handed to the USBD library and the bus says no more than what
    // came, so nothing below reads past the returned bytes.
    reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(mDescriptor)->wTotalLength = (USHORT)returned;
    *interfaceCount = header.bNumInterfaces;
    return STATUS_SUCCESS;
}

// Checks the declared count in both directions. With count 2, a third match fails before list[2],
// the terminator, is overwritten, and a single match fails at the end.
NTSTATUS CollectInterfaceDescriptors(const DescriptorWalk& walk, PUSBD_INTERFACE_LIST_ENTRY list, ULONG count)
{
    ULONG hits = 0;
    for (ULONG at = walk.FindInterface(0); at != kDescriptorNone; at = walk.FindInterface(walk.Next(at))) {
        auto* descriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR*>(walk.At(at)));
        // An interface with settings 0, 1 and 2 counts once in bNumInterfaces, so only its setting
        // 0 may take an entry.
        if (descriptor->bAlternateSetting != 0) {
            continue;
        }
        if (hits == count) {
            return STATUS_BAD_DESCRIPTOR_FORMAT;
        }
        list[hits++].InterfaceDescriptor = descriptor;
    }
    return hits == count ? STATUS_SUCCESS : STATUS_BAD_DESCRIPTOR_FORMAT;
}

NTSTATUS UsbConfiguration::BuildInterfaceRecords(UCHAR interfaceCount)
{
    // The extra zero entry ends the list for the USBD library, which stops at a null
    // InterfaceDescriptor. Two interfaces take three entries.
    mInterfaceList = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(AllocatePool(
        NonPagedPool, (interfaceCount + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), kUsbConfigurationTag, true));
    if (mInterfaceList == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    mInterfaceListEnd = mInterfaceList + interfaceCount;

    const DescriptorWalk walk(mDescriptor, mDescriptorLength);
    NTSTATUS status = CollectInterfaceDescriptors(walk, mInterfaceList, interfaceCount);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The library points each entry's Interface into the request it returns, so those pointers
    // live only as long as mSelectRequest.
    mSelectRequest =
        USBD_CreateConfigurationRequestEx(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(mDescriptor), mInterfaceList);
    if (mSelectRequest == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (PUSBD_INTERFACE_LIST_ENTRY entry = mInterfaceList; entry != mInterfaceListEnd; entry++) {
        // BuildUsbInterface reads through Interface without checking it.
        if (entry->Interface == nullptr || entry->InterfaceDescriptor == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        UsbInterface* record = BuildUsbInterface(*entry, walk);
        if (record == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Adding at the tail keeps the records in list order, which the side-by-side walks depend
        // on.
        InsertTailList(&mInterfaces, &record->link);
    }
    return STATUS_SUCCESS;
}

// The result points into a record, so it dies when the records are freed. Given pipes 0x81
// interrupt, 0x02 bulk and 0x82 bulk, a search for bulk IN passes the first on type and the second
// on direction, and returns 0x82.
PUSBD_PIPE_INFORMATION UsbConfiguration::FindPipe(USBD_PIPE_TYPE pipeType, bool wantIn)
{
    for (UsbInterface* record = FirstInterface(); record != nullptr; record = NextInterface(record)) {
        PUSBD_INTERFACE_INFORMATION info = record->interfaceInformation;
        for (ULONG i = 0; i < info->NumberOfPipes; i++) {
            PUSBD_PIPE_INFORMATION pipe = InterfacePipe(info, i);
            const bool isIn = (pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0;
            if (pipe->PipeType == pipeType && isIn == wantIn) {
                return pipe;
            }
        }
    }
    return nullptr;
}

// Equal lengths are what keep the copy in SelectConfiguration inside each record's allocation,
// which was sized from the earlier Length. The records drive the walk, so with no records the
// answer is true.
bool UsbConfiguration::RecordsMatchRequest() const
{
    PUSBD_INTERFACE_LIST_ENTRY entry = mInterfaceList;
    for (UsbInterface* record = FirstInterface(); record != nullptr; record = NextInterface(record), entry++) {
        if (entry == mInterfaceListEnd || entry->Interface == nullptr ||
            entry->Interface->Length != record->interfaceInformation->Length) {
            return false;
        }
    }
    return true;
}

NTSTATUS UsbConfiguration::SelectConfiguration(LowerDeviceLink* lowerDeviceLink)
{
    // A second call after a successful one fails here, because success frees the request.
    if (mSelectRequest == nullptr || !RecordsMatchRequest()) {
        return STATUS_UNSUCCESSFUL;
    }
    PUSBD_INTERFACE_LIST_ENTRY entry = mInterfaceList;
    for (UsbInterface* record = FirstInterface(); record != nullptr; record = NextInterface(record), entry++) {
        PUSBD_INTERFACE_INFORMATION mine = record->interfaceInformation;
        for (ULONG i = 0; i < mine->NumberOfPipes; i++) {
            // The owner wrote its sizes into the record's copy, but the bus driver reads the
            // request, so they must be carried over before submission.
            InterfacePipe(entry->Interface, i)->MaximumTransferSize = InterfacePipe(mine, i)->MaximumTransferSize;
            InterfacePipe(entry->Interface, i)->PipeFlags = InterfacePipe(mine, i)->PipeFlags;
        }
    }

    NTSTATUS status = SubmitUrbSync(lowerDeviceLink, mSelectRequest);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The bus driver has written to the request since the first check, so the lengths are compared
    // again before any record is overwritten.
    if (!RecordsMatchRequest()) {
        return STATUS_UNSUCCESSFUL;
    }
    entry = mInterfaceList;
    for (UsbInterface* record = FirstInterface(); record != nullptr; record = NextInterface(record), entry++) {
        // Replaces the provisional pipes in place, handles included, so pointers obtained from
        // FindPipe earlier stay valid and now show the selected values.
        RtlCopyMemory(record->interfaceInformation, entry->Interface, entry->Interface->Length);
    }
    mConfigured = true;
    FreeSelectRequest();
    return STATUS_SUCCESS;
}

void UsbConfiguration::Unconfigure(LowerDeviceLink* lowerDeviceLink, bool tellDevice)
{
    if (!mConfigured) {
        return;
    }
    if (tellDevice) {
        URB urb;
        RtlZeroMemory(&urb, sizeof(urb));
        urb.UrbSelectConfiguration.Hdr.Length = sizeof(urb.UrbSelectConfiguration);
        urb.UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        // A null descriptor asks the bus driver to put the device back in its unconfigured state.
        urb.UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
        (void)SubmitUrbSync(lowerDeviceLink, &urb);
    }
    FreeInterfaceRecords();
    mConfigured = false;
}

// Each step skips what is already gone, so this works after a partial preparation and can be
// repeated.
void UsbConfiguration::ReleaseConfiguration()
{
    FreeInterfaceRecords();
    FreeSelectRequest();
    if (mDescriptor != nullptr) {
        ExFreePoolWithTag(mDescriptor, kUsbConfigurationTag);
        mDescriptor = nullptr;
    }
    mDescriptorLength = 0;
}

void UsbConfiguration::FreeInterfaceRecords()
{
    while (!IsListEmpty(&mInterfaces)) {
        FreeUsbInterface(RecordOf(RemoveHeadList(&mInterfaces)));
    }
}

// The list goes together with the request because its Interface pointers lead into it. The two
// tests are separate since a preparation can fail with a list and no request.
void UsbConfiguration::FreeSelectRequest()
{
    if (mSelectRequest != nullptr) {
        ExFreePoolWithTag(mSelectRequest, 0);  // the USBD library's allocation
        mSelectRequest = nullptr;
    }
    if (mInterfaceList != nullptr) {
        ExFreePoolWithTag(mInterfaceList, kUsbConfigurationTag);
        mInterfaceList = nullptr;
        mInterfaceListEnd = nullptr;
    }
}

UsbInterface* UsbConfiguration::FirstInterface() const
{
    return IsListEmpty(&mInterfaces) ? nullptr : RecordOf(mInterfaces.Flink);
}

UsbInterface* UsbConfiguration::NextInterface(const UsbInterface* record) const
{
    // The list is circular: the last record links back to mInterfaces, which is a bare head and
    // not part of any record.
    PLIST_ENTRY next = record->link.Flink;
    return next == &mInterfaces ? nullptr : RecordOf(next);
}

// Bind copies the information, so a pipe bound before SelectConfiguration keeps a null PipeHandle,
// and later changes to the records do not reach it.
NTSTATUS BindPipe(UsbPipe* pipe, LowerDeviceLink* lowerDeviceLink, const UsbConfiguration* configuration,
                  UCHAR endpointAddress)
{
    for (UsbInterface* record = configuration->FirstInterface(); record != nullptr;
         record = configuration->NextInterface(record)) {
        PUSBD_INTERFACE_INFORMATION info = record->interfaceInformation;
        for (ULONG i = 0; i < info->NumberOfPipes; i++) {
            PUSBD_PIPE_INFORMATION candidate = InterfacePipe(info, i);
            if (candidate->EndpointAddress == endpointAddress) {
                pipe->Bind(*candidate, lowerDeviceLink);
                return STATUS_SUCCESS;
            }
        }
    }
    return STATUS_UNSUCCESSFUL;
}
