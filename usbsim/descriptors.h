// Standard USB descriptors as typed structs, and a builder that turns a small
// description of a configuration into the descriptor set a device returns:
// the default USB488 instrument, the layouts a host's descriptor walk must
// cope with, and deliberately malformed sets.
#pragma once

#include "usbsim/usb_device.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace usbsim {

// Descriptor types (USB 2.0 table 9-5) and the class-specific ones.
enum DescriptorType : uint8_t {
    kDeviceDescriptor = 1,
    kConfigurationDescriptor = 2,
    kStringDescriptor = 3,
    kInterfaceDescriptor = 4,
    kEndpointDescriptor = 5,
    kClassSpecificInterface = 0x24,
    kClassSpecificEndpoint = 0x25,
};

// bmAttributes transfer types (USB 2.0 table 9-13).
enum EndpointType : uint8_t { kControl = 0, kIsochronous = 1, kBulk = 2, kInterrupt = 3 };

#pragma pack(push, 1)
struct DeviceDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};

struct ConfigurationDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t bMaxPower;
};

struct InterfaceDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
};

struct EndpointDescriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
};
#pragma pack(pop)

static_assert(sizeof(DeviceDescriptor) == 18);
static_assert(offsetof(DeviceDescriptor, idVendor) == 8);
static_assert(offsetof(DeviceDescriptor, iSerialNumber) == 16);
static_assert(sizeof(ConfigurationDescriptor) == 9);
static_assert(offsetof(ConfigurationDescriptor, wTotalLength) == 2);
static_assert(offsetof(ConfigurationDescriptor, bNumInterfaces) == 4);
static_assert(sizeof(InterfaceDescriptor) == 9);
static_assert(offsetof(InterfaceDescriptor, bAlternateSetting) == 3);
static_assert(offsetof(InterfaceDescriptor, bInterfaceClass) == 5);
static_assert(sizeof(EndpointDescriptor) == 7);
static_assert(offsetof(EndpointDescriptor, wMaxPacketSize) == 4);
static_assert(offsetof(EndpointDescriptor, bInterval) == 6);

// USBTMC 1.0 / USB488 1.0: the instrument's interface triple.
inline constexpr uint8_t kTmcInterfaceClass = 0xFE;
inline constexpr uint8_t kTmcInterfaceSubClass = 3;
inline constexpr uint8_t kUsb488InterfaceProtocol = 1;

// The default instrument's endpoint addresses.
inline constexpr uint8_t kTmcBulkOut = 0x01;
inline constexpr uint8_t kTmcBulkIn = 0x82;
inline constexpr uint8_t kTmcInterruptIn = 0x83;

uint16_t BulkPacketSize(Speed speed);       // 64 at full speed, 512 at high speed
uint16_t InterruptPacketSize(Speed speed);  // room for a USB488 notification

struct EndpointLayout {
    uint8_t address = 0;
    uint8_t attributes = kBulk;
    uint16_t maxPacketSize = 64;
    uint8_t interval = 0;
    std::vector<std::vector<uint8_t>> following;  // raw descriptors placed right after this one
};

struct InterfaceLayout {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = kTmcInterfaceClass;
    uint8_t interfaceSubClass = kTmcInterfaceSubClass;
    uint8_t interfaceProtocol = kUsb488InterfaceProtocol;
    std::vector<std::vector<uint8_t>> following;  // raw descriptors between this one and its endpoints
    std::vector<EndpointLayout> endpoints;
};

// A deliberate fault in the built set. Each kind hits one descriptor: the
// one at target (its index in the set, the configuration header being 0), or
// when target is unset the kind's natural victim.
enum class MalformKind : uint8_t {
    None,
    ZeroLength,           // bLength 0 (default victim: the first endpoint)
    LengthPastTotal,      // bLength runs past wTotalLength (default: the last descriptor)
    TotalLengthPastData,  // wTotalLength larger than the bytes the device has
    ShortInterface,       // an interface descriptor of 5 bytes (default: the first interface)
    ShortEndpoint,        // an endpoint descriptor of 4 bytes (default: the first endpoint)
    ExtraInterfaceCount,  // bNumInterfaces one more than the alternate-0 interfaces present
};

struct Malformation {
    MalformKind kind = MalformKind::None;
    std::optional<size_t> target;
};

struct ConfigurationLayout {
    std::vector<InterfaceLayout> interfaces;  // in descriptor order, alternate settings included
    uint8_t configurationValue = 1;
    Malformation malformation;
    // Filler class-specific descriptors at the end bring the set to exactly
    // this many bytes (e.g. 4096, the largest a host may accept, or 4097).
    std::optional<uint16_t> padTotalLength;
};

// The small description from which the usual layouts are made.
enum class SecondBulkIn : uint8_t { None, SameInterface, EarlierInterface };
struct DescriptorOptions {
    Speed speed = Speed::High;
    bool interruptIn = true;
    uint8_t tmcSubClass = kTmcInterfaceSubClass;
    uint8_t tmcProtocol = kUsb488InterfaceProtocol;
    bool interfaceBefore = false;           // a vendor interface (isochronous IN) ahead of the instrument
    bool interfaceAfter = false;            // a vendor interface (bulk IN and OUT) after it
    bool alternateSetting = false;          // the instrument's interface also has alternate setting 1
    bool classSpecificDescriptors = false;  // class-specific descriptors after the interface and between endpoints
    SecondBulkIn secondBulkIn = SecondBulkIn::None;
    Malformation malformation;
    std::optional<uint16_t> padTotalLength;
};

ConfigurationLayout MakeConfiguration(const DescriptorOptions& options);

// The descriptor set as the device returns it for GET_DESCRIPTOR(configuration).
std::vector<uint8_t> BuildConfiguration(const ConfigurationLayout& layout);

// The interface the instrument serves: the first alternate-0 interface of
// class 0xFE (whatever its subclass), or null.
const InterfaceLayout* FindInstrumentInterface(const ConfigurationLayout& layout);

// A string descriptor holding text (ASCII, at most 126 characters kept).
std::vector<uint8_t> StringDescriptor(std::string_view text);
// String descriptor 0: the supported language (US English).
std::vector<uint8_t> LanguageDescriptor();

template <typename T>
std::vector<uint8_t> DescriptorBytes(const T& descriptor)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&descriptor);
    return {bytes, bytes + sizeof(T)};
}

}  // namespace usbsim
