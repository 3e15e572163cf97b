#include "host/usb/usb_ids.h"

#include "host/core/core.h"
#include "host/reg/host_reg.h"

#include <algorithm>
#include <cstdio>

namespace host::usb {

namespace {

constexpr uint8_t kAssociationClass = 0xEF;  // the Interface Association Descriptor ECN's device triple
constexpr uint8_t kAssociationSubClass = 0x02;
constexpr uint8_t kAssociationProtocol = 0x01;
constexpr size_t kAssociationDescriptorSize = 8;

std::u16string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return Utf16(text);
}

std::u16string Decimal(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*u", digits, value);
    return Utf16(text);
}

// Calls visit(offset) for each whole descriptor after the configuration
// descriptor, in order.
template <typename Visit>
void Walk(std::span<const uint8_t> set, Visit visit)
{
    if (set.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return;
    }
    for (size_t at = set[0] >= 2 ? set[0] : set.size(); at + 2 <= set.size() && set[at] >= 2 &&
                                                        at + set[at] <= set.size();
         at += set[at]) {
        visit(at);
    }
}

bool IsInterface(std::span<const uint8_t> set, size_t at)
{
    return set[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && set[at] >= sizeof(USB_INTERFACE_DESCRIPTOR);
}

bool IsAssociation(std::span<const uint8_t> set, size_t at)
{
    return set[at + 1] == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE && set[at] >= kAssociationDescriptorSize;
}

uint8_t InterfaceCount(std::span<const uint8_t> set)
{
    return set.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR) ? set[4] : 0;
}

std::u16string VidPid(const USB_DEVICE_DESCRIPTOR& device)
{
    return u"USB\\VID_" + Hex(device.idVendor, 4) + u"&PID_" + Hex(device.idProduct, 4);
}

std::vector<std::u16string> ClassIds(std::u16string_view prefix, const uint8_t (&triple)[3])
{
    const std::u16string classId = u"USB\\" + std::u16string(prefix) + Hex(triple[0], 2);
    const std::u16string subClassId = classId + u"&SubClass_" + Hex(triple[1], 2);
    return {subClassId + u"&Prot_" + Hex(triple[2], 2), subClassId, classId};
}

// FNV-1a over the upper-cased path: a parent's prefix that stays the same
// across re-plugging, so each child keeps its node (and its COM name).
uint32_t PathHash(std::u16string_view path)
{
    uint32_t hash = 2166136261u;
    for (char16_t c : path) {
        const char16_t upper = c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c;
        hash = (hash ^ (upper & 0xFF)) * 16777619u;
        hash = (hash ^ (upper >> 8)) * 16777619u;
    }
    return hash;
}

}  // namespace

bool IsUsableSerialNumber(std::u16string_view serial)
{
    if (serial.empty()) {
        return false;
    }
    return std::none_of(serial.begin(), serial.end(), [](char16_t c) { return c < 0x20 || c > 0x7F || c == u','; });
}

bool IsCompositeDevice(const USB_DEVICE_DESCRIPTOR& device, std::span<const uint8_t> configuration)
{
    const bool leftToInterfaces = device.bDeviceClass == 0;
    const bool associations = device.bDeviceClass == kAssociationClass &&
                              device.bDeviceSubClass == kAssociationSubClass &&
                              device.bDeviceProtocol == kAssociationProtocol;
    return (leftToInterfaces || associations) && device.bNumConfigurations == 1 && InterfaceCount(configuration) > 1;
}

DevNodeDescription DescribeDevice(const EnumeratedDevice& device, const HubLocation& location)
{
    const std::u16string vidPid = VidPid(device.device);
    DevNodeDescription description;
    description.instancePath = vidPid + u"\\" +
                               (IsUsableSerialNumber(device.serialNumber)
                                    ? device.serialNumber
                                    : u"6&" + Hex(location.busNumber, 8) + u"&0&" + Decimal(location.portNumber, 1));
    description.hardwareIds = {vidPid + u"&REV_" + Hex(device.device.bcdDevice, 4), vidPid};

    uint8_t triple[3] = {device.device.bDeviceClass, device.device.bDeviceSubClass, device.device.bDeviceProtocol};
    if (IsCompositeDevice(device.device, device.configuration)) {
        description.compatibleIds = ClassIds(u"DevClass_", triple);
        description.compatibleIds.push_back(kCompositeId);
    } else {
        // The device's class, or its first interface's when the device
        // leaves it to the interfaces.
        if (triple[0] == 0) {
            bool found = false;
            const std::span<const uint8_t> set = device.configuration;
            Walk(set, [&](size_t at) {
                if (!found && IsInterface(set, at)) {
                    found = true;
                    triple[0] = set[at + 5];
                    triple[1] = set[at + 6];
                    triple[2] = set[at + 7];
                }
            });
        }
        description.compatibleIds = ClassIds(u"Class_", triple);
    }
    description.deviceDescription = device.product;
    description.manufacturer = device.manufacturer;
    description.locationInformation =
        u"Port_#" + Decimal(location.portNumber, 4) + u".Hub_#" + Decimal(location.busNumber, 4);
    description.address = location.portNumber;
    return description;
}

std::vector<UsbFunction> SplitFunctions(std::span<const uint8_t> configuration)
{
    std::vector<UsbFunction> functions;
    auto covered = [&](uint8_t number) {
        return std::any_of(functions.begin(), functions.end(), [&](const UsbFunction& f) { return f.Holds(number); });
    };
    // Associations first, wherever they stand, then the interfaces they leave.
    Walk(configuration, [&](size_t at) {
        const uint8_t* d = configuration.data() + at;
        if (IsAssociation(configuration, at) && d[3] != 0 && !covered(d[2])) {
            functions.push_back({d[2], d[3], d[4], d[5], d[6], true});
        }
    });
    Walk(configuration, [&](size_t at) {
        const uint8_t* d = configuration.data() + at;
        if (IsInterface(configuration, at) && d[3] == 0 && !covered(d[2])) {
            functions.push_back({d[2], 1, d[5], d[6], d[7], false});
        }
    });
    std::stable_sort(functions.begin(), functions.end(),
                     [](const UsbFunction& a, const UsbFunction& b) { return a.firstInterface < b.firstInterface; });
    return functions;
}

std::vector<uint8_t> FunctionConfiguration(std::span<const uint8_t> configuration, const UsbFunction& function)
{
    if (configuration.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return {};
    }
    std::vector<uint8_t> set(configuration.begin(), configuration.begin() + sizeof(USB_CONFIGURATION_DESCRIPTOR));
    uint8_t interfaces = 0;
    bool inside = false;  // the descriptors since the last interface descriptor belong to the function
    bool beforeInterfaces = true;
    Walk(configuration, [&](size_t at) {
        const uint8_t* d = configuration.data() + at;
        bool keep;
        if (IsInterface(configuration, at)) {
            beforeInterfaces = false;
            inside = function.Holds(d[2]);
            interfaces += inside && d[3] == 0 ? 1 : 0;
            keep = inside;
        } else if (IsAssociation(configuration, at)) {
            keep = function.association && d[2] == function.firstInterface;
        } else {
            keep = beforeInterfaces || inside;  // the configuration's own, or of a kept interface
        }
        if (keep) {
            set.insert(set.end(), d, d + d[0]);
        }
    });
    set[2] = uint8_t(set.size());
    set[3] = uint8_t(set.size() >> 8);
    set[4] = interfaces;
    return set;
}

DevNodeDescription DescribeFunction(const DevNodeDescription& parent, const USB_DEVICE_DESCRIPTOR& device,
                                    const UsbFunction& function)
{
    const std::u16string vidPid = VidPid(device);
    const std::u16string mi = u"&MI_" + Hex(function.firstInterface, 2);
    DevNodeDescription description;
    description.instancePath = vidPid + mi + u"\\7&" + Hex(PathHash(parent.instancePath), 8) + u"&0&" +
                               Decimal(function.firstInterface, 4);
    description.hardwareIds = {vidPid + u"&REV_" + Hex(device.bcdDevice, 4) + mi, vidPid + mi};
    const uint8_t triple[3] = {function.functionClass, function.functionSubClass, function.functionProtocol};
    description.compatibleIds = ClassIds(u"Class_", triple);
    description.deviceDescription = parent.deviceDescription;
    description.manufacturer = parent.manufacturer;
    description.locationInformation = parent.locationInformation;
    description.address = function.firstInterface;
    return description;
}

std::u16string StringDescriptorText(std::span<const uint8_t> descriptor)
{
    if (descriptor.size() < 2 || descriptor[1] != USB_STRING_DESCRIPTOR_TYPE) {
        return {};
    }
    const size_t length = std::min<size_t>(descriptor[0], descriptor.size());
    std::u16string text;
    for (size_t at = 2; at + 1 < length; at += 2) {
        text.push_back(static_cast<char16_t>(descriptor[at] | descriptor[at + 1] << 8));
    }
    return text;
}

}  // namespace host::usb
