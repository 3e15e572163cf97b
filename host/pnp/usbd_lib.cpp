// The USBD library as the bus driver's clients link it: building the
// select-configuration request from a configuration descriptor set and an
// interface list, and finding descriptors inside the set.
//
// Every read stays inside the descriptor set: its bound is the
// configuration's wTotalLength, a descriptor whose bLength is below 2 or
// reaches past that bound ends a walk, and an interface list entry that does
// not lie wholly inside the set makes the request impossible to build.
#include "host/core/core.h"

#include <cstdint>
#include <cstring>

namespace {

// "USBD" in memory order.
constexpr ULONG kUsbdPoolTag = 0x44425355;

// The set's first byte and the byte past its end; null when not even the
// configuration descriptor itself is whole.
struct DescriptorSet {
    const UCHAR* begin = nullptr;
    const UCHAR* end = nullptr;
};

DescriptorSet SetOf(const USB_CONFIGURATION_DESCRIPTOR* config)
{
    if (config == nullptr || config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return {};
    }
    const UCHAR* begin = reinterpret_cast<const UCHAR*>(config);
    return {begin, begin + config->wTotalLength};
}

bool Holds(const DescriptorSet& set, const void* p, size_t size)
{
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto begin = reinterpret_cast<uintptr_t>(set.begin);
    const auto end = reinterpret_cast<uintptr_t>(set.end);
    return set.begin != nullptr && at >= begin && at <= end && size <= end - at;
}

// The descriptor at p when it is whole and of a usable length, else null.
const USB_COMMON_DESCRIPTOR* DescriptorAt(const UCHAR* p, const UCHAR* end)
{
    if (end - p < static_cast<ptrdiff_t>(sizeof(USB_COMMON_DESCRIPTOR))) {
        return nullptr;
    }
    const auto* d = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(p);
    if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || d->bLength > end - p) {
        return nullptr;
    }
    return d;
}

}  // namespace

extern "C" PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                                        LONG DescriptorType)
{
    const DescriptorSet set{static_cast<const UCHAR*>(DescriptorBuffer),
                            static_cast<const UCHAR*>(DescriptorBuffer) + TotalLength};
    if (DescriptorBuffer == nullptr || !Holds(set, StartPosition, 0)) {
        return nullptr;
    }
    for (const UCHAR* p = static_cast<const UCHAR*>(StartPosition);;) {
        const USB_COMMON_DESCRIPTOR* d = DescriptorAt(p, set.end);
        if (d == nullptr) {
            return nullptr;
        }
        if (d->bDescriptorType == DescriptorType) {
            return const_cast<PUSB_COMMON_DESCRIPTOR>(d);
        }
        p += d->bLength;
    }
}

extern "C" PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
                                    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass,
                                    LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    const DescriptorSet set = SetOf(ConfigurationDescriptor);
    if (set.begin == nullptr) {
        return nullptr;
    }
    auto matches = [](LONG wanted, UCHAR actual) { return wanted == -1 || wanted == actual; };
    PVOID start = StartPosition;
    for (;;) {
        PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength,
                                                         start, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (d == nullptr) {
            return nullptr;
        }
        // A short interface descriptor has no fields to compare: passed over.
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
            if (matches(InterfaceNumber, i->bInterfaceNumber) && matches(AlternateSetting, i->bAlternateSetting) &&
                matches(InterfaceClass, i->bInterfaceClass) && matches(InterfaceSubClass, i->bInterfaceSubClass) &&
                matches(InterfaceProtocol, i->bInterfaceProtocol)) {
                return i;
            }
        }
        start = reinterpret_cast<PUCHAR>(d) + d->bLength;
    }
}

extern "C" PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    if (host::ShouldFail("USBD_CreateConfigurationRequestEx")) {
        return nullptr;
    }
    const DescriptorSet set = SetOf(ConfigurationDescriptor);
    if (set.begin == nullptr || InterfaceList == nullptr) {
        return nullptr;
    }

    // The header and configuration fields, then one record per interface.
    size_t size = sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; entry++) {
        if (!Holds(set, entry->InterfaceDescriptor, sizeof(USB_INTERFACE_DESCRIPTOR))) {
            return nullptr;
        }
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
        if (size > 0xFFFF) {
            return nullptr;  // the header's Length could not describe it
        }
    }

    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdPoolTag));
    if (urb == nullptr) {
        return nullptr;
    }
    std::memset(urb, 0, size);
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);

    auto* record = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr; entry++) {
        const USB_INTERFACE_DESCRIPTOR* descriptor = entry->InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints));
        info->InterfaceNumber = descriptor->bInterfaceNumber;
        info->AlternateSetting = descriptor->bAlternateSetting;
        info->NumberOfPipes = descriptor->bNumEndpoints;
        PUSBD_PIPE_INFORMATION pipes = info->Pipes;
        for (ULONG i = 0; i < info->NumberOfPipes; i++) {
            pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            pipes[i].PipeFlags = 0;
        }
        entry->Interface = info;
        record += info->Length;
    }
    return urb;
}
