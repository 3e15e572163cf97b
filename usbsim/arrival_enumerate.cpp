#include "usbsim/arrival.h"

#include "host/reg/host_reg.h"
#include "usbsim/descriptors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace usbsim {

namespace {

constexpr uint16_t kFirstDeviceDescriptorRead = 64;
constexpr uint16_t kStringDescriptorRead = 255;
constexpr uint16_t kUsEnglish = 0x0409;
constexpr size_t kMinimumDevicePacket = 8;  // what a hub needs before it sets the address

NTSTATUS StatusOf(ControlStatus status)
{
    switch (status) {
    case ControlStatus::Ack: return STATUS_SUCCESS;
    case ControlStatus::Gone: return STATUS_DEVICE_NOT_CONNECTED;
    default: return STATUS_DEVICE_DATA_ERROR;
    }
}

NTSTATUS ReadDescriptor(BusPort& port, uint8_t type, uint8_t index, uint16_t language, uint16_t length,
                        std::vector<uint8_t>* data)
{
    const SetupPacket setup{kRequestDirectionIn, kGetDescriptor, uint16_t(type << 8 | index), language, length};
    return StatusOf(port.HubControl(setup, data));
}

std::u16string ReadString(BusPort& port, uint8_t index, uint16_t language)
{
    std::vector<uint8_t> data;
    if (index == 0 ||
        !NT_SUCCESS(ReadDescriptor(port, kStringDescriptor, index, language, kStringDescriptorRead, &data))) {
        return {};
    }
    return StringDescriptorText(data);
}

std::u16string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return host::Utf16(text);
}

std::u16string Decimal(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*u", digits, value);
    return host::Utf16(text);
}

}  // namespace

std::u16string StringDescriptorText(const std::vector<uint8_t>& descriptor)
{
    if (descriptor.size() < 2 || descriptor[1] != kStringDescriptor) {
        return {};
    }
    const size_t length = std::min<size_t>(descriptor[0], descriptor.size());
    std::u16string text;
    for (size_t at = 2; at + 1 < length; at += 2) {
        text.push_back(static_cast<char16_t>(descriptor[at] | descriptor[at + 1] << 8));
    }
    return text;
}

NTSTATUS Enumerate(BusPort& port, EnumeratedDevice* device)
{
    *device = {};
    std::vector<uint8_t> data;
    NTSTATUS status = ReadDescriptor(port, kDeviceDescriptor, 0, 0, kFirstDeviceDescriptorRead, &data);
    if (!NT_SUCCESS(status) || data.size() < kMinimumDevicePacket) {
        return NT_SUCCESS(status) ? STATUS_DEVICE_DATA_ERROR : status;
    }
    const SetupPacket setAddress{0, kSetAddress, port.Identity().deviceAddress, 0, 0};
    status = StatusOf(port.HubControl(setAddress, nullptr));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadDescriptor(port, kDeviceDescriptor, 0, 0, sizeof(USB_DEVICE_DESCRIPTOR), &data);
    if (!NT_SUCCESS(status) || data.size() < sizeof(USB_DEVICE_DESCRIPTOR) || data[1] != USB_DEVICE_DESCRIPTOR_TYPE) {
        return NT_SUCCESS(status) ? STATUS_DEVICE_DATA_ERROR : status;
    }
    std::memcpy(&device->device, data.data(), sizeof device->device);

    status = ReadDescriptor(port, kConfigurationDescriptor, 0, 0, sizeof(USB_CONFIGURATION_DESCRIPTOR), &data);
    if (!NT_SUCCESS(status) || data.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return NT_SUCCESS(status) ? STATUS_DEVICE_DATA_ERROR : status;
    }
    const uint16_t total = static_cast<uint16_t>(data[2] | data[3] << 8);
    status = ReadDescriptor(port, kConfigurationDescriptor, 0, 0, total, &device->configuration);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    std::vector<uint8_t> languages;
    uint16_t language = kUsEnglish;
    if (NT_SUCCESS(ReadDescriptor(port, kStringDescriptor, 0, 0, kStringDescriptorRead, &languages)) &&
        languages.size() >= 4) {
        language = static_cast<uint16_t>(languages[2] | languages[3] << 8);
    }
    device->serialNumber = ReadString(port, device->device.iSerialNumber, language);
    device->product = ReadString(port, device->device.iProduct, language);
    device->manufacturer = ReadString(port, device->device.iManufacturer, language);
    return STATUS_SUCCESS;
}

bool IsUsableSerialNumber(std::u16string_view serial)
{
    if (serial.empty()) {
        return false;
    }
    for (char16_t c : serial) {
        if (c < 0x20 || c > 0x7F || c == u',') {
            return false;
        }
    }
    return true;
}

host::DevNodeDescription DescribeDevice(const EnumeratedDevice& device, const PortIdentity& identity)
{
    const std::u16string vidPid =
        u"USB\\VID_" + Hex(device.device.idVendor, 4) + u"&PID_" + Hex(device.device.idProduct, 4);
    host::DevNodeDescription description;
    description.instancePath = vidPid + u"\\" +
                               (IsUsableSerialNumber(device.serialNumber)
                                    ? device.serialNumber
                                    : u"6&" + Hex(identity.busNumber, 8) + u"&0&" + Decimal(identity.portNumber, 1));
    description.hardwareIds = {vidPid + u"&REV_" + Hex(device.device.bcdDevice, 4), vidPid};

    // The class triple of the device, or of its first interface when the
    // device leaves it to the interfaces.
    uint8_t triple[3] = {device.device.bDeviceClass, device.device.bDeviceSubClass, device.device.bDeviceProtocol};
    uint8_t interfaces = 0;
    const std::vector<uint8_t>& set = device.configuration;
    if (set.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        interfaces = set[4];
    }
    if (triple[0] == 0) {
        for (size_t at = 0; at + 2 <= set.size() && set[at] >= 2 && at + set[at] <= set.size(); at += set[at]) {
            if (set[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && set[at] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
                triple[0] = set[at + 5];
                triple[1] = set[at + 6];
                triple[2] = set[at + 7];
                break;
            }
        }
    }
    const std::u16string classId = u"USB\\Class_" + Hex(triple[0], 2);
    const std::u16string subClassId = classId + u"&SubClass_" + Hex(triple[1], 2);
    description.compatibleIds = {subClassId + u"&Prot_" + Hex(triple[2], 2), subClassId, classId};
    if (interfaces > 1) {
        description.compatibleIds.push_back(u"USB\\COMPOSITE");
    }
    description.deviceDescription = device.product;
    description.manufacturer = device.manufacturer;
    description.locationInformation =
        u"Port_#" + Decimal(identity.portNumber, 4) + u".Hub_#" + Decimal(identity.busNumber, 4);
    description.address = identity.portNumber;
    return description;
}

}  // namespace usbsim
