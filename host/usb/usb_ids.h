// What the host's USB stack derives from a device's descriptors alone, for
// every bus back-end alike: the device node a hub reports for the device
// (instance path, hardware and compatible IDs, texts), whether the device is
// composite, the functions a composite device splits into, the node of each
// function and the configuration set each function is shown.
//
// Pure functions over descriptor bytes: no kernel calls, no locks. Every read
// stays inside the bytes given; a descriptor whose bLength is below 2 or
// reaches past the end ends a walk.
#pragma once

#include "host/pnp/devnode.h"
#include "platform/wdk.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace host::usb {

// The compatible ID of a composite device, which the generic parent serves.
inline constexpr char16_t kCompositeId[] = u"USB\\COMPOSITE";

// A device as its hub read it before reporting it.
struct EnumeratedDevice {
    USB_DEVICE_DESCRIPTOR device{};
    std::vector<uint8_t> configuration;  // the whole descriptor set of the first configuration
    std::u16string serialNumber;         // empty when the device has none
    std::u16string product;
    std::u16string manufacturer;
};

// Where the device is plugged in: the instance ID of a device without a
// usable serial number, its location and address.
struct HubLocation {
    uint16_t busNumber = 1;
    uint8_t portNumber = 1;
};

// A serial number a hub accepts as the instance ID: printable ASCII, no comma.
bool IsUsableSerialNumber(std::u16string_view serial);

// A device the generic parent splits: device class 0 (or the interface-
// association triple EF/02/01), one configuration, more than one interface.
bool IsCompositeDevice(const USB_DEVICE_DESCRIPTOR& device, std::span<const uint8_t> configuration);

// The node a hub reports: instance path USB\VID_vvvv&PID_pppp\<serial> (or a
// port-based ID), hardware IDs with and without the revision. Compatible
// IDs: a composite device's own class (USB\DevClass_cc&SubClass_ss&Prot_pp,
// ..., USB\COMPOSITE), never an interface's, so that only the generic parent
// binds it; any other device the class of the device or, when the device
// leaves it to the interfaces, of its first interface (USB\Class_cc...).
DevNodeDescription DescribeDevice(const EnumeratedDevice& device, const HubLocation& location);

// One function of a composite device: an interface association (its
// interfaces bFirstInterface .. + bInterfaceCount - 1, its function class),
// or one interface not inside any association (its alternate setting 0's
// class).
struct UsbFunction {
    uint8_t firstInterface = 0;
    uint8_t interfaceCount = 1;
    uint8_t functionClass = 0;
    uint8_t functionSubClass = 0;
    uint8_t functionProtocol = 0;
    bool association = false;
    bool Holds(uint8_t interfaceNumber) const
    {
        return interfaceNumber >= firstInterface && interfaceNumber - firstInterface < interfaceCount;
    }
};

// The functions in the order of their first interface in the set.
std::vector<UsbFunction> SplitFunctions(std::span<const uint8_t> configuration);

// The configuration set as the function's driver sees it: the configuration
// descriptor (wTotalLength and bNumInterfaces counting only the function's),
// the function's association descriptor, and the function's interfaces (all
// alternate settings) with everything that follows each of them. Interface
// numbers stay the device's own.
std::vector<uint8_t> FunctionConfiguration(std::span<const uint8_t> configuration, const UsbFunction& function);

// The node of a function, as the generic parent reports it: instance path
// USB\VID_vvvv&PID_pppp&MI_nn\<parent prefix>&00nn (stable for the parent's
// instance), hardware IDs USB\VID_vvvv&PID_pppp&REV_rrrr&MI_nn and
// USB\VID_vvvv&PID_pppp&MI_nn, compatible IDs USB\Class_cc&SubClass_ss&Prot_pp,
// USB\Class_cc&SubClass_ss, USB\Class_cc of the function; texts and location
// the parent's, address the first interface number.
DevNodeDescription DescribeFunction(const DevNodeDescription& parent, const USB_DEVICE_DESCRIPTOR& device,
                                    const UsbFunction& function);

// The text of a string descriptor (UTF-16LE), empty when it is not one.
std::u16string StringDescriptorText(std::span<const uint8_t> descriptor);

}  // namespace host::usb
