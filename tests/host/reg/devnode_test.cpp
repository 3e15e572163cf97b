// Device nodes: the hardware key behind IoOpenDeviceRegistryKey with values
// in place before the first arrival and kept across re-plug, driver keys,
// and IoGetDeviceProperty's buffer protocol.
#include "reg_fixture.h"

using namespace regtest;

namespace {

class DevNodeTest : public RegistryTest {};

TEST_F(DevNodeTest, HardwareKeyHoldsValuesWrittenBeforeFirstArrival)
{
    host::PresetHardwareString(Instance, u"PortName", u"COM7");  // as an installation file would
    ASSERT_EQ(host::FindDevNode(Instance), nullptr);
    MakeNode();

    std::vector<Seen> seen;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {RecordValue, RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"PortName"), &seen, REG_NONE, nullptr, 0};
    HANDLE key = OpenHardwareKey(KEY_READ);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr),
              STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(seen, (std::vector<Seen>{{u"PortName", REG_SZ, Bytes(std::u16string(u"COM7\0", 5))}}));
}

TEST_F(DevNodeTest, ReplugFindsTheSameNodeWithItsValues)
{
    host::DevNode* node = MakeNode();
    HANDLE key = OpenHardwareKey();
    ULONG staticMode = 1;
    UNICODE_STRING name = Counted(u"StaticDeviceObject");
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &staticMode, sizeof staticMode), STATUS_SUCCESS);
    ZwClose(key);
    std::u16string driverKey = host::AssignDevNodeDriverKey(node, host::PortsClassGuid, host::PortsClassName);
    host::MarkDevNodeFailed(node, STATUS_NO_MEMORY);

    PDEVICE_OBJECT gone = pdo;
    RemovePdo(gone);  // unplugged: the PDO is deleted, the node stays
    EXPECT_EQ(host::DevNodePdo(node), nullptr);
    EXPECT_EQ(host::FindDevNode(Instance), node);

    pdo = MakePdo(u"usb\\vid_1ab1&pid_0588\\DS1ZA0001");  // instance paths compare case-insensitively
    EXPECT_EQ(host::PdoDevNode(pdo), node);
    EXPECT_EQ(host::FindDevNodeByPdo(pdo), node);
    std::vector<Seen> seen;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {RecordValue,
                RTL_QUERY_REGISTRY_REQUIRED,
                const_cast<PWSTR>(u"StaticDeviceObject"),
                &seen,
                REG_NONE,
                nullptr,
                0};
    key = OpenHardwareKey(KEY_READ);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr),
              STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(seen, (std::vector<Seen>{{u"StaticDeviceObject", REG_DWORD, DwordBytes(1)}}));
    EXPECT_EQ(host::AssignDevNodeDriverKey(node, host::PortsClassGuid, host::PortsClassName), driverKey);
    EXPECT_EQ(host::DevNodeFailure(node), STATUS_NO_MEMORY);  // until the PnP manager clears it at arrival
}

TEST_F(DevNodeTest, DriverKeysTakeTheLowestFreeNumberOfTheClass)
{
    host::DevNode* first = MakeNode();
    host::DevNode* second = MakeNode(u"USB\\VID_1AB1&PID_0588\\DS1ZA0002");
    EXPECT_EQ(host::DevNodeDriverKeyName(first), u"");
    EXPECT_EQ(host::AssignDevNodeDriverKey(first, host::PortsClassGuid, host::PortsClassName),
              u"{4d36e978-e325-11ce-bfc1-08002be10318}\\0000");
    EXPECT_EQ(host::AssignDevNodeDriverKey(second, host::PortsClassGuid, host::PortsClassName),
              u"{4d36e978-e325-11ce-bfc1-08002be10318}\\0001");
}

TEST_F(DevNodeTest, DriverKeyOpensOnceAssigned)
{
    host::DevNode* node = MakeNode();
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    std::u16string name = host::AssignDevNodeDriverKey(node, host::PortsClassGuid, host::PortsClassName);
    host::WriteRegistryString(host::DriverKeyPath(name), u"InfPath", u"oem3.inf");
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    std::vector<Seen> seen;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {RecordValue, RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"InfPath"), &seen, REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr),
              STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(DevNodeTest, OnlyAPdoHasKeysAndProperties)
{
    MakeNode();
    DEVICE_OBJECT functionDevice{};
    HANDLE key = nullptr;
    ULONG length = 99;
    EXPECT_EQ(IoOpenDeviceRegistryKey(&functionDevice, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(IoGetDeviceProperty(&functionDevice, DevicePropertyHardwareID, 0, nullptr, &length),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_CURRENT_HWPROFILE, KEY_READ, &key),
              STATUS_INVALID_PARAMETER);
}

struct PropertyCase {
    const char* what;
    DEVICE_REGISTRY_PROPERTY property;
    std::u16string expected;  // the bytes, as characters
};

class PropertyProtocol : public DevNodeTest, public ::testing::WithParamInterface<PropertyCase> {};

// Too small (even by one byte) gives STATUS_BUFFER_TOO_SMALL with the length
// needed and nothing copied; exactly that length gives the property.
TEST_P(PropertyProtocol, TooSmallTellsTheLengthNeeded)
{
    const PropertyCase& c = GetParam();
    host::DevNode* node = MakeNode();
    host::AssignDevNodeDriverKey(node, host::PortsClassGuid, host::PortsClassName);
    std::vector<uint8_t> expected = Bytes(c.expected);
    ULONG needed = 0;
    EXPECT_EQ(IoGetDeviceProperty(pdo, c.property, 0, nullptr, &needed), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(needed, expected.size());

    std::vector<uint8_t> buffer(needed, 0xEE);
    ULONG length = 0;
    EXPECT_EQ(IoGetDeviceProperty(pdo, c.property, needed - 1, buffer.data(), &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, needed);
    EXPECT_EQ(buffer, std::vector<uint8_t>(needed, 0xEE));

    EXPECT_EQ(IoGetDeviceProperty(pdo, c.property, needed, buffer.data(), &length), STATUS_SUCCESS);
    EXPECT_EQ(length, needed);
    EXPECT_EQ(buffer, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Properties, PropertyProtocol,
    ::testing::Values(PropertyCase{"driver_key", DevicePropertyDriverKeyName,
                                   std::u16string(u"{4d36e978-e325-11ce-bfc1-08002be10318}\\0000\0", 44)},
                      PropertyCase{"hardware_ids", DevicePropertyHardwareID,
                                   std::u16string(u"USB\\VID_1AB1&PID_0588&REV_0100\0USB\\VID_1AB1&PID_0588\0\0", 54)},
                      PropertyCase{"enumerator", DevicePropertyEnumeratorName, std::u16string(u"USB\0", 4)},
                      PropertyCase{"address", DevicePropertyAddress, std::u16string(u"\x0003\x0000", 2)},
                      PropertyCase{"class_name", DevicePropertyClassName, std::u16string(u"Ports\0", 6)}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DevNodeTest, PropertyNotSetIsNotFound)
{
    host::DevNode* node = MakeNode();
    ULONG length = 99;
    WCHAR buffer[64];
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyFriendlyName, sizeof buffer, buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(length, 0u);
    host::SetDevNodeStringProperty(node, DevicePropertyPhysicalDeviceObjectName, u"\\Device\\USBPDO-4");
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, sizeof buffer, buffer, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"\\Device\\USBPDO-4");
}

}  // namespace
