// Device nodes: the PnP manager's record of each device instance. A node is
// kept for the life of the host, across unplug and re-plug, so the instance
// keeps its hardware key (and the values in it) and its driver key. Whoever
// creates the PDO (the I/O manager's PnP code, later the USB bus) finds or
// creates the node and sets its PDO; IoGetDeviceProperty and
// IoOpenDeviceRegistryKey find the node by that PDO.
//
// Every function here is thread-safe (the registry lock guards the nodes) and
// may be called at PASSIVE_LEVEL from any host thread. Node pointers stay
// valid until ResetRegistry (host_reg.h).
#pragma once

#include "platform/wdk.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct DevNode;

// What a bus reports about a device instance.
struct DevNodeDescription {
    std::u16string instancePath;              // enumerator\device ID\instance ID: USB\VID_1234&PID_5678\SN42
    std::vector<std::u16string> hardwareIds;  // most specific first
    std::vector<std::u16string> compatibleIds;
    std::u16string deviceDescription;    // DevicePropertyDeviceDescription (empty: not set)
    std::u16string manufacturer;         // DevicePropertyManufacturer (empty: not set)
    std::u16string locationInformation;  // DevicePropertyLocationInformation (empty: not set)
    ULONG address = 0;                   // DevicePropertyAddress
};

// Returns the node kept for the description's instance path (case-insensitive),
// creating it when the instance is new; *created tells which. An existing node
// takes the description's IDs and texts, and keeps its PDO, failure, driver key
// and hardware key.
DevNode* FindOrCreateDevNode(const DevNodeDescription& description, bool* created = nullptr);
DevNode* FindDevNode(std::u16string_view instancePath);  // null when unknown
DevNode* FindDevNodeByPdo(PDEVICE_OBJECT pdo);           // null when no node has this PDO
std::vector<DevNode*> AllDevNodes();                     // in creation order

// Set by the PDO's creator once the PDO exists; null again when it is deleted.
void SetDevNodePdo(DevNode* node, PDEVICE_OBJECT pdo);
PDEVICE_OBJECT DevNodePdo(const DevNode* node);

std::u16string DevNodeInstancePath(const DevNode* node);
std::vector<std::u16string> DevNodeHardwareIds(const DevNode* node);
std::vector<std::u16string> DevNodeCompatibleIds(const DevNode* node);

// A node whose function driver failed (AddDevice or start) keeps the status
// until it is cleared, e.g. at the next arrival. STATUS_SUCCESS: not failed.
void MarkDevNodeFailed(DevNode* node, NTSTATUS status);
void ClearDevNodeFailure(DevNode* node);
NTSTATUS DevNodeFailure(const DevNode* node);

// Any other property IoGetDeviceProperty returns for the node (for example
// DevicePropertyPhysicalDeviceObjectName, set by the PDO's creator), stored as
// the registry type and bytes the platform returns it in (REG_SZ with its
// terminator, REG_MULTI_SZ, REG_DWORD, REG_BINARY for a GUID). Hardware and
// compatible IDs, the texts and address of the description, the enumerator
// name and the driver key name are derived from the node and need no setting.
void SetDevNodeProperty(DevNode* node, DEVICE_REGISTRY_PROPERTY property, ULONG type, const void* data, size_t size);
void SetDevNodeStringProperty(DevNode* node, DEVICE_REGISTRY_PROPERTY property, std::u16string_view text);

// The hardware key, behind IoOpenDeviceRegistryKey(PLUGPLAY_REGKEY_DEVICE):
// \Registry\Machine\SYSTEM\CurrentControlSet\Enum\<instance>\Device Parameters.
std::u16string HardwareKeyPath(std::u16string_view instancePath);
std::u16string DevNodeHardwareKeyPath(const DevNode* node);

// Writes a value into an instance's hardware key, creating the key; works
// before the node exists, as an installation file's values are in place
// before the device first arrives.
void PresetHardwareValue(std::u16string_view instancePath, std::u16string_view name, ULONG type, const void* data,
                         size_t size);

// The driver key, behind IoOpenDeviceRegistryKey(PLUGPLAY_REGKEY_DRIVER) and
// DevicePropertyDriverKeyName: "{class guid}\NNNN" under
// \Registry\Machine\SYSTEM\CurrentControlSet\Control\Class, NNNN the lowest
// free four-digit number of that class. Assigning is done once per node (at
// its first install); later calls return the name already assigned. It also
// sets the node's DevicePropertyClassGuid and DevicePropertyClassName.
std::u16string AssignDevNodeDriverKey(DevNode* node, const GUID& classGuid, std::u16string_view className);
std::u16string DevNodeDriverKeyName(const DevNode* node);  // empty when none assigned
std::u16string DriverKeyPath(std::u16string_view driverKeyName);

// The ports class: {4D36E978-E325-11CE-BFC1-08002BE10318}, class name "Ports".
inline constexpr GUID PortsClassGuid = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr char16_t PortsClassName[] = u"Ports";

}  // namespace host
