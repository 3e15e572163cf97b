// What a COM port makes visible and how applications find it: the
// \DosDevices link, the SERIALCOMM value read as Windows programs list COM
// ports, device interfaces registered, enabled, listed, opened and disabled,
// the kernel services' failures, and what is left at unload.
#include "tests/host/user/port_driver.h"

#include <gmock/gmock.h>

namespace usertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::u16string kInterface1 = u"\\\\?\\ZORV#USERPORT#1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

UNICODE_STRING Counted(const char16_t* text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

// The COM ports as a Windows program lists them: every value of SERIALCOMM.
std::vector<std::pair<std::u16string, std::u16string>> ListComPorts()
{
    std::vector<std::pair<std::u16string, std::u16string>> ports;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return ports;
    }
    for (DWORD index = 0;; index++) {
        WCHAR name[256];
        DWORD nameLength = 256;
        WCHAR data[64];
        DWORD dataSize = sizeof data;
        DWORD type;
        LSTATUS result =
            RegEnumValueW(key, index, name, &nameLength, nullptr, &type, reinterpret_cast<LPBYTE>(data), &dataSize);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        EXPECT_EQ(result, ERROR_SUCCESS);
        EXPECT_EQ(type, DWORD(REG_SZ));
        ports.emplace_back(std::u16string(name, nameLength), std::u16string(data));
    }
    RegCloseKey(key);
    return ports;
}

// The class's interfaces as CM_Get_Device_Interface_List returns them.
std::vector<std::u16string> ListInterfaces(ULONG flags = CM_GET_DEVICE_INTERFACE_LIST_PRESENT,
                                           DEVINSTID_W instance = nullptr)
{
    GUID guid = GUID_DEVINTERFACE_COMPORT;
    ULONG length = 0;
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, instance, flags), DWORD(CR_SUCCESS));
    std::u16string buffer(length, u'\0');
    EXPECT_EQ(CM_Get_Device_Interface_ListW(&guid, instance, buffer.data(), length, flags), DWORD(CR_SUCCESS));
    std::vector<std::u16string> names;
    for (size_t at = 0; at < buffer.size() && buffer[at] != 0; at += names.back().size() + 1) {
        names.emplace_back(buffer.c_str() + at);
    }
    return names;
}

class NamesTest : public PortTest {};

TEST_F(NamesTest, StartedPortHasItsLinkAndItsSerialCommValue)
{
    EXPECT_EQ(host::SymbolicLinkTarget(u"\\DosDevices\\COM9"), u"\\Device\\ZorvUser0");
    EXPECT_EQ(host::SymbolicLinkTarget(u"\\??\\com9"), u"\\Device\\ZorvUser0") << "one directory, any case";
    EXPECT_THAT(ListComPorts(),
                ElementsAre(std::pair<std::u16string, std::u16string>(u"\\Device\\ZorvUser0", u"COM9")));

    PDEVICE_OBJECT second = Plug(u"2", u"COM12");
    EXPECT_EQ(ListComPorts().size(), 2u);
    HANDLE file = Open(0, host::DevicePath(u"COM12"));
    CloseHandle(file);
    EXPECT_EQ(Port(second)->creates, 1);

    Unplug(second);
    Unplug(mPdo);
    EXPECT_THAT(ListComPorts(), IsEmpty());
    EXPECT_THAT(host::SymbolicLinks(), IsEmpty());
}

TEST_F(NamesTest, RegistryValuesReadAsProgramsReadThem)
{
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    DWORD size = 4;
    BYTE small[4];
    EXPECT_EQ(RegQueryValueExW(key, u"\\Device\\ZorvUser0", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 10u) << "the size needed, terminator included";
    size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"\\device\\zorvuser0", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(RegQueryValueExW(key, u"\\Device\\Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);

    WCHAR name[4];
    DWORD nameLength = 4;
    EXPECT_EQ(RegEnumValueW(key, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\NOPE", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP", 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(key, u"x", nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
}

TEST_F(NamesTest, InterfaceIsListedAndOpensTheDevice)
{
    EXPECT_THAT(ListInterfaces(), ElementsAre(kInterface1));
    std::vector<std::u16string> instance =
        ListInterfaces(CM_GET_DEVICE_INTERFACE_LIST_PRESENT, const_cast<char16_t*>(u"ZORV\\USERPORT\\1"));
    EXPECT_THAT(instance, ElementsAre(kInterface1));

    HANDLE file = Open(0, kInterface1);
    DWORD count;
    EXPECT_TRUE(WriteFile(file, "x", 1, &count, nullptr));
    EXPECT_EQ(mPort->written.size(), 1u);
    CloseHandle(file);
}

TEST_F(NamesTest, DisabledInterfaceIsRegisteredButNotPresent)
{
    EXPECT_EQ(IoSetDeviceInterfaceState(&mPort->interfaceName, FALSE), STATUS_SUCCESS);
    EXPECT_THAT(ListInterfaces(), IsEmpty());
    EXPECT_THAT(ListInterfaces(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES), ElementsAre(kInterface1));
    EXPECT_EQ(CreateFileW(kInterface1.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    EXPECT_EQ(IoSetDeviceInterfaceState(&mPort->interfaceName, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoSetDeviceInterfaceState(&mPort->interfaceName, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&mPort->interfaceName, TRUE), host::StatusObjectNameExists);
    EXPECT_THAT(ListInterfaces(), ElementsAre(kInterface1));
}

TEST_F(NamesTest, InterfaceNameIsTheSameForTheNodeAcrossUnplugging)
{
    const std::u16string first(mPort->interfaceName.Buffer, mPort->interfaceName.Length / sizeof(WCHAR));
    EXPECT_EQ(host::UserInterfaceName(first), kInterface1);
    Unplug(mPdo);
    EXPECT_THAT(ListInterfaces(), IsEmpty()) << "disabled at removal";
    mPdo = Plug(u"1", kPortName);
    mPort = Port(mPdo);
    EXPECT_EQ(std::u16string(mPort->interfaceName.Buffer, mPort->interfaceName.Length / sizeof(WCHAR)), first);
    EXPECT_THAT(ListInterfaces(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES), ElementsAre(kInterface1));
}

TEST_F(NamesTest, ListCallsCheckTheirArguments)
{
    GUID guid = GUID_DEVINTERFACE_COMPORT;
    ULONG length;
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(nullptr, &guid, nullptr, 0), DWORD(CR_INVALID_POINTER));
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, nullptr, nullptr, 0), DWORD(CR_INVALID_POINTER));
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, 2), DWORD(CR_INVALID_FLAG));
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, const_cast<char16_t*>(u"ZORV\\NONE\\1"), 0),
              DWORD(CR_NO_SUCH_DEVNODE));
    char16_t buffer[8] = {u'x'};
    EXPECT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, buffer, 8, 0), DWORD(CR_BUFFER_SMALL));
    EXPECT_EQ(buffer[0], 0);
    GUID other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &other, nullptr, 0), DWORD(CR_SUCCESS));
    EXPECT_EQ(length, 1u) << "an empty list is one terminator";
}

TEST_F(NamesTest, SymbolicLinkServicesRefuseWhatThePlatformRefuses)
{
    UNICODE_STRING device = Counted(u"\\Device\\ZorvUser0");
    const struct {
        const char16_t* link;
        NTSTATUS status;
    } cases[] = {
        {u"\\DosDevices\\COM9", STATUS_OBJECT_NAME_COLLISION},  // the port's own
        {u"\\GLOBAL??\\com9", STATUS_OBJECT_NAME_COLLISION},
        {u"\\Device\\ZorvUser0", STATUS_OBJECT_NAME_COLLISION},  // a device object's name
        {u"\\DosDevices\\GLOBALROOT", STATUS_OBJECT_NAME_COLLISION},
        {u"\\Nowhere\\COM5", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"COM5", STATUS_OBJECT_NAME_INVALID},
        {u"\\DosDevices\\", STATUS_OBJECT_NAME_INVALID},
        {u"\\DosDevices\\COM5\\x", STATUS_OBJECT_NAME_INVALID},
    };
    for (const auto& c : cases) {
        UNICODE_STRING link = Counted(c.link);
        EXPECT_EQ(IoCreateSymbolicLink(&link, &device), c.status) << host::Utf8(c.link);
    }
    UNICODE_STRING missing = Counted(u"\\DosDevices\\COM5");
    EXPECT_EQ(IoDeleteSymbolicLink(&missing), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(host::SymbolicLinks().size(), 1u);
}

TEST_F(NamesTest, LinkChainsResolveToTheDevice)
{
    UNICODE_STRING alias = Counted(u"\\DosDevices\\INSTRUMENT");
    UNICODE_STRING target = Counted(u"\\DosDevices\\COM9");
    ASSERT_EQ(IoCreateSymbolicLink(&alias, &target), STATUS_SUCCESS);
    HANDLE file = Open(0, u"\\\\.\\INSTRUMENT");
    CloseHandle(file);
    EXPECT_EQ(IoDeleteSymbolicLink(&alias), STATUS_SUCCESS);

    UNICODE_STRING loop = Counted(u"\\DosDevices\\LOOP");
    ASSERT_EQ(IoCreateSymbolicLink(&loop, &loop), STATUS_SUCCESS);
    EXPECT_EQ(host::ResolveObjectName(u"\\??\\LOOP").status, STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(IoDeleteSymbolicLink(&loop), STATUS_SUCCESS);
}

TEST_F(NamesTest, InterfaceServicesRefuseWhatThePlatformRefuses)
{
    GUID guid = GUID_DEVINTERFACE_COMPORT;
    UNICODE_STRING name{};
    // Not a PnP device: a device object of the driver's own, not a device node's PDO.
    EXPECT_EQ(IoRegisterDeviceInterface(mPort->self, &guid, nullptr, &name), STATUS_INVALID_DEVICE_REQUEST);
    UNICODE_STRING path = Counted(u"a\\b");
    EXPECT_EQ(IoRegisterDeviceInterface(mPdo, &guid, &path, &name), STATUS_INVALID_DEVICE_REQUEST);
    UNICODE_STRING unknown = Counted(u"\\??\\ZORV#USERPORT#1#{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);

    UNICODE_STRING reference = Counted(u"second");
    ASSERT_EQ(IoRegisterDeviceInterface(mPdo, &guid, &reference, &name), STATUS_SUCCESS);
    EXPECT_EQ(host::Utf8(std::u16string(name.Buffer, name.Length / sizeof(WCHAR))),
              "\\??\\ZORV#USERPORT#1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}\\second");
    EXPECT_EQ(ListInterfaces(CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES).size(), 2u);
    RtlFreeUnicodeString(&name);
}

TEST_F(NamesTest, FaultPlansFailTheServicesWithTheirStatus)
{
    GUID guid = GUID_DEVINTERFACE_COMPORT;
    UNICODE_STRING name{};
    UNICODE_STRING link = Counted(u"\\DosDevices\\COM5");
    UNICODE_STRING device = Counted(u"\\Device\\ZorvUser0");

    host::AddFault({"IoCreateSymbolicLink", 1});
    EXPECT_EQ(IoCreateSymbolicLink(&link, &device), STATUS_INSUFFICIENT_RESOURCES);
    host::AddFault({"IoCreateSymbolicLink", 1, 0, STATUS_OBJECT_NAME_COLLISION});
    EXPECT_EQ(IoCreateSymbolicLink(&link, &device), STATUS_OBJECT_NAME_COLLISION);
    host::AddFault({"IoRegisterDeviceInterface", 1});
    EXPECT_EQ(IoRegisterDeviceInterface(mPdo, &guid, nullptr, &name), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(name.Buffer, nullptr);
    host::AddFault({"IoSetDeviceInterfaceState", 1});
    EXPECT_EQ(IoSetDeviceInterfaceState(&mPort->interfaceName, FALSE), STATUS_INSUFFICIENT_RESOURCES);
    const std::u16string portLink = host::SymbolicLinks().at(0).name;
    UNICODE_STRING held = Counted(portLink.c_str());
    host::AddFault({"IoDeleteSymbolicLink", 1});
    EXPECT_EQ(IoDeleteSymbolicLink(&held), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_THAT(host::SymbolicLinks(), ::testing::SizeIs(1)) << "the failed delete left the link";
    EXPECT_THAT(ListInterfaces(), ElementsAre(kInterface1)) << "the failed disable changed nothing";
}

TEST_F(NamesTest, WhatIsLeftBehindIsReportedAtUnload)
{
    UNICODE_STRING link = Counted(u"\\DosDevices\\COM5");
    UNICODE_STRING device = Counted(u"\\Device\\ZorvUser0");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &device), STATUS_SUCCESS);
    EXPECT_THAT(host::LeakReport(), HasSubstr("symbolic link \\GLOBAL??\\COM5 -> \\Device\\ZorvUser0"));
    EXPECT_THAT(host::LeakReport(), HasSubstr("device interface \\??\\ZORV#USERPORT#1#"));
    EXPECT_THAT(host::LeakReport(), HasSubstr("SERIALCOMM"));
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    Unplug(mPdo);
    EXPECT_EQ(host::LeakReport(), "");
}

}  // namespace
}  // namespace usertest
