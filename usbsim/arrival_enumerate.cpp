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

// wValue carries the type in its high byte and the index in its low one: type 3, index 2 gives
// 0x0302. Success says nothing about how many bytes arrived, so callers check the size of data
// themselves.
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

}  // namespace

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

host::DevNodeDescription DescribeDevice(const EnumeratedDevice& device, const PortIdentity& identity)
{
    return host::usb::DescribeDevice(device, {identity.busNumber, identity.portNumber});
}

}  // namespace usbsim
