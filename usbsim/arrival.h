// A device's arrival as the hub and the installer handle it: the hub reads
// the device's descriptors and strings (enumeration) and reports the device
// with the IDs a USB hub gives; the first time an instance is installed, the
// ports class installer gives it a driver key and a COM port name.
#pragma once

#include "host/pnp/devnode.h"
#include "platform/wdk.h"
#include "usbsim/bus_port.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usbsim {

struct EnumeratedDevice {
    USB_DEVICE_DESCRIPTOR device{};
    std::vector<uint8_t> configuration;  // the whole descriptor set
    std::u16string serialNumber;         // empty when the device has none
    std::u16string product;
    std::u16string manufacturer;
};

// ---------------------------------------------------------------- arrival_enumerate.cpp
// Powers the device on the port and reads it as a hub does before it
// reports it: device descriptor, address, configuration set, strings.
NTSTATUS Enumerate(BusPort& port, EnumeratedDevice* device);

// A serial number a hub accepts as the instance ID: printable ASCII, no comma.
bool IsUsableSerialNumber(std::u16string_view serial);

// The node description a hub reports: instance path
// USB\VID_vvvv&PID_pppp\<serial> (or a port-based ID when the serial number
// is missing or unusable), hardware IDs with and without the revision,
// compatible IDs from the device's or the first interface's class.
host::DevNodeDescription DescribeDevice(const EnumeratedDevice& device, const PortIdentity& identity);

// The text of a string descriptor (UTF-16LE), empty when it is not one.
std::u16string StringDescriptorText(const std::vector<uint8_t>& descriptor);

// ---------------------------------------------------------------- arrival_install.cpp
inline constexpr char16_t ComNameArbiterKey[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter";
inline constexpr char16_t ComDbValue[] = u"ComDB";
inline constexpr unsigned kFirstInstalledComPort = 3;
inline constexpr unsigned kComPortCount = 256;

// The arbiter's database: bit n - 1 set when COMn is claimed.
std::optional<unsigned> LowestFreeComPort(const std::vector<uint8_t>& database, unsigned first);
void ClaimComPort(unsigned number);
bool ComPortClaimed(unsigned number);
std::optional<unsigned> ComPortNumber(std::u16string_view portName);  // "COM7" -> 7

// First install of a ports-class device: a driver key {ports class}\NNNN
// and a "PortName" in the hardware key, the one already there (claimed) or
// the lowest free COMn from COM3. Nothing changes for an instance already
// installed.
void InstallPortsDevice(host::DevNode* node);

}  // namespace usbsim
