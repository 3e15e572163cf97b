// A device's arrival as the hub and the installer handle it: the hub reads
// the device's descriptors and strings (enumeration) and reports the device
// with the IDs a USB hub gives (host/usb/usb_ids.h, shared by every bus
// back-end); the first time an instance is installed, the ports class
// installer gives it a driver key and a COM port name.
#pragma once

#include "host/pnp/devnode.h"
#include "host/usb/usb_ids.h"
#include "platform/wdk.h"
#include "usbsim/bus_port.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usbsim {

using host::usb::EnumeratedDevice;
using host::usb::IsUsableSerialNumber;
using host::usb::StringDescriptorText;

// ---------------------------------------------------------------- arrival_enumerate.cpp
// Powers the device on the port and reads it as a hub does before it
// reports it: device descriptor, address, configuration set, strings.
NTSTATUS Enumerate(BusPort& port, EnumeratedDevice* device);

// The node description the hub reports (host::usb::DescribeDevice) for the
// device on this port.
host::DevNodeDescription DescribeDevice(const EnumeratedDevice& device, const PortIdentity& identity);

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
