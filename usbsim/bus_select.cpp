#include "usbsim/bus_select.h"

#include <cstring>
#include <set>

namespace usbsim {

namespace {

// The configuration's descriptor set, bounded by its own wTotalLength.
class DescriptorSet {
public:
    DescriptorSet(const UCHAR* bytes, size_t length) : mBytes(bytes), mLength(length) {}

    // A whole descriptor of at least two bytes starts at offset.
    bool Usable(size_t offset) const
    {
        // The order matters: the first test makes the length byte readable, the second keeps Next
        // moving forward so that walks end, the third keeps the whole descriptor inside the set.
        // With 32 bytes, a 7-byte descriptor at 25 passes and an 8-byte one does not.
        return offset + 2 <= mLength && mBytes[offset] >= 2 && offset + mBytes[offset] <= mLength;
    }
    size_t Next(size_t offset) const { return offset + mBytes[offset]; }
    bool Is(size_t offset, UCHAR type, size_t minimumLength) const
    {
        // Reads the type byte unchecked, so Usable must already hold for this offset;
        // minimumLength is what keeps a later Read inside the descriptor.
        return mBytes[offset + 1] == type && mBytes[offset] >= minimumLength;
    }
    template <typename T>
    T Read(size_t offset) const
    {
        T value;
        std::memcpy(&value, mBytes + offset, sizeof value);
        return value;
    }

private:
    const UCHAR* mBytes;
    size_t mLength;
};

constexpr size_t kNotFound = SIZE_MAX;

size_t FindInterface(const DescriptorSet& set, UCHAR number, UCHAR alternate)
{
    // An unusable descriptor ends the walk, so a setting behind it counts as not found.
    for (size_t at = 0; set.Usable(at); at = set.Next(at)) {
        if (set.Is(at, USB_INTERFACE_DESCRIPTOR_TYPE, sizeof(USB_INTERFACE_DESCRIPTOR))) {
            const auto interface = set.Read<USB_INTERFACE_DESCRIPTOR>(at);
            if (interface.bInterfaceNumber == number && interface.bAlternateSetting == alternate) {
                return at;
            }
        }
    }
    return kNotFound;
}

// The endpoints of the interface setting at offset: the endpoint descriptors
// between it and the next interface descriptor.
USBD_STATUS CollectPipes(const DescriptorSet& set, size_t interfaceAt, UCHAR count, std::vector<PipeSpec>* pipes)
{
    for (size_t at = set.Next(interfaceAt); pipes->size() < count; at = set.Next(at)) {
        // The minimum of 2 lets even a truncated interface descriptor end the setting, so that the
        // next setting's endpoints are not taken for this one's.
        if (!set.Usable(at) || set.Is(at, USB_INTERFACE_DESCRIPTOR_TYPE, 2)) {
            return USBD_STATUS_INVALID_PARAMETER;  // fewer endpoint descriptors than bNumEndpoints
        }
        // Other descriptor types are passed over, and so is an endpoint descriptor too short to
        // read, which then does not count towards the total.
        if (!set.Is(at, USB_ENDPOINT_DESCRIPTOR_TYPE, sizeof(USB_ENDPOINT_DESCRIPTOR))) {
            continue;
        }
        const auto endpoint = set.Read<USB_ENDPOINT_DESCRIPTOR>(at);
        if ((endpoint.bEndpointAddress & USB_ENDPOINT_ADDRESS_MASK) == 0) {
            return USBD_STATUS_INVALID_PARAMETER;  // endpoint 0 is the default pipe
        }
        pipes->push_back({endpoint.bEndpointAddress,
                          static_cast<USBD_PIPE_TYPE>(endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK),
                          endpoint.wMaxPacketSize, endpoint.bInterval});
    }
    return USBD_STATUS_SUCCESS;
}

}  // namespace

USBD_STATUS PlanSelection(const URB& urb, SelectionPlan* plan)
{
    *plan = {};
    const auto* base = reinterpret_cast<const UCHAR*>(&urb);
    const size_t urbLength = urb.UrbHeader.Length;
    const PUSB_CONFIGURATION_DESCRIPTOR configuration = urb.UrbSelectConfiguration.ConfigurationDescriptor;
    if (urbLength < kSelectRecordsOffset + kInterfaceRecordHeader || configuration == nullptr ||
        configuration->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        configuration->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        configuration->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    const DescriptorSet set(reinterpret_cast<const UCHAR*>(configuration), configuration->wTotalLength);
    plan->configurationValue = configuration->bConfigurationValue;

    std::set<UCHAR> interfaces;
    std::set<UCHAR> endpoints;
    for (size_t offset = kSelectRecordsOffset; offset < urbLength;) {
        if (urbLength - offset < kInterfaceRecordHeader) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        USBD_INTERFACE_INFORMATION record;
        std::memcpy(&record, base + offset, kInterfaceRecordHeader);
        if (record.Length < kInterfaceRecordHeader || record.Length > urbLength - offset) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        const size_t at = FindInterface(set, record.InterfaceNumber, record.AlternateSetting);
        if (at == kNotFound) {
            return USBD_STATUS_INTERFACE_NOT_FOUND;
        }
        if (!interfaces.insert(record.InterfaceNumber).second) {
            return USBD_STATUS_INVALID_PARAMETER;  // the same interface twice
        }
        const auto descriptor = set.Read<USB_INTERFACE_DESCRIPTOR>(at);
        if (record.Length < GET_USBD_INTERFACE_SIZE(descriptor.bNumEndpoints)) {
            return USBD_STATUS_BUFFER_TOO_SMALL;
        }
        InterfaceSpec spec{offset,
                           descriptor.bInterfaceNumber,
                           descriptor.bAlternateSetting,
                           descriptor.bInterfaceClass,
                           descriptor.bInterfaceSubClass,
                           descriptor.bInterfaceProtocol,
                           {}};
        const USBD_STATUS status = CollectPipes(set, at, descriptor.bNumEndpoints, &spec.pipes);
        if (!USBD_SUCCESS(status)) {
            return status;
        }
        for (const PipeSpec& pipe : spec.pipes) {
            if (!endpoints.insert(pipe.endpointAddress).second) {
                return USBD_STATUS_INVALID_PARAMETER;  // two pipes on one endpoint
            }
        }
        plan->interfaces.push_back(std::move(spec));
        offset += record.Length;
    }
    return USBD_STATUS_SUCCESS;
}

void WriteSelection(URB& urb, const SelectionPlan& plan, USBD_CONFIGURATION_HANDLE configuration,
                    const std::function<USBD_PIPE_HANDLE(uint8_t endpointAddress)>& pipeHandle)
{
    auto* base = reinterpret_cast<UCHAR*>(&urb);
    urb.UrbSelectConfiguration.ConfigurationHandle = configuration;
    for (const InterfaceSpec& spec : plan.interfaces) {
        auto* record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + spec.recordOffset);
        record->Class = spec.interfaceClass;
        record->SubClass = spec.interfaceSubClass;
        record->Protocol = spec.interfaceProtocol;
        record->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(uintptr_t(configuration) |
                                                                          uintptr_t(spec.number) << 4 | spec.alternate);
        record->NumberOfPipes = static_cast<ULONG>(spec.pipes.size());
        for (size_t i = 0; i < spec.pipes.size(); i++) {
            USBD_PIPE_INFORMATION& pipe = *(&record->Pipes[0] + i);
            pipe.MaximumPacketSize = PacketBytes(spec.pipes[i].maxPacketSize);
            pipe.EndpointAddress = spec.pipes[i].endpointAddress;
            pipe.Interval = spec.pipes[i].interval;
            pipe.PipeType = spec.pipes[i].type;
            pipe.PipeHandle = pipeHandle(spec.pipes[i].endpointAddress);
        }
    }
}

}  // namespace usbsim
