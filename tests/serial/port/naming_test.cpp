// Which device objects the driver names, in dynamic and static mode, and
// which port object each device gets: new, reused while held, or deleted.
#include "tests/serial/port/port_fixture.h"

#include "host/user/host_user.h"

#include <gmock/gmock.h>

namespace porttest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The device object an NT name resolves to; null when none.
PDEVICE_OBJECT Named(std::u16string_view name)
{
    host::ResolvedName resolved = host::ResolveObjectName(name);
    if (resolved.device != nullptr) {
        ObfDereferenceObject(resolved.device);
    }
    return resolved.device;
}

std::u16string Counted(const UNICODE_STRING& text)
{
    return std::u16string(text.Buffer, text.Length / sizeof(WCHAR));
}

const Preset kStatic = Number(u"StaticDeviceObject", 1);

using NamingTest = PortTest;

struct DynamicNameCase {
    const char* name;
    std::vector<Preset> presets;
    std::u16string first;
    std::u16string second;
};

class DynamicNaming : public PortTest, public ::testing::WithParamInterface<DynamicNameCase> {};

TEST_P(DynamicNaming, TheFunctionDeviceObjectIsNamedAndIsThePorts)
{
    const DynamicNameCase& c = GetParam();
    const usbsim::PluggedDevice a = Plug("ZS000001", c.presets);
    const usbsim::PluggedDevice b = Plug("ZS000002", c.presets);
    ASSERT_EQ(a.arrival, host::Arrival::Started);
    ASSERT_EQ(b.arrival, host::Arrival::Started);
    TmcFunctionDevice* first = FunctionDevice(a.pdo);
    TmcFunctionDevice* second = FunctionDevice(b.pdo);
    EXPECT_EQ(Named(c.first), first->mDeviceObject);
    EXPECT_EQ(Named(c.second), second->mDeviceObject);
    EXPECT_EQ(first->mPort->PortDevice(), first->mDeviceObject);
    EXPECT_EQ(Counted(first->mPort->DeviceName()), c.first);
    EXPECT_EQ(first->mPort->mDeviceObject, nullptr) << "a dynamic port has no device object of its own";
    EXPECT_NE(first->mPort, second->mPort);
    EXPECT_THAT(Ports(), SizeIs(2));
}

INSTANTIATE_TEST_SUITE_P(
    Names, DynamicNaming,
    ::testing::Values(DynamicNameCase{"Default", {}, u"\\Device\\zorvport0", u"\\Device\\zorvport1"},
                      DynamicNameCase{"DeviceObjectName",
                                      {Text(u"DeviceObjectName", u"scope")},
                                      u"\\Device\\scope0",
                                      u"\\Device\\scope1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NamingTest, AbsentStaticDeviceObjectIsCreatedWithZero)
{
    const usbsim::PluggedDevice plugged = Plug();
    const auto value = host::ReadHardwareValue(InstancePath("ZS000001"), u"StaticDeviceObject");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(value->Dword(), std::optional<ULONG>(0u));
    EXPECT_FALSE(FunctionDevice(plugged.pdo)->mPort->IsStatic());
}

TEST_F(NamingTest, StaticPortHasItsOwnNamedDeviceObjectOneDeeperThanTheStack)
{
    const usbsim::PluggedDevice a = Plug("ZS000001", {kStatic});
    const usbsim::PluggedDevice b = Plug("ZS000002", {kStatic});
    TmcFunctionDevice* first = FunctionDevice(a.pdo);
    SerialPort* port = first->mPort;
    ASSERT_NE(port->mDeviceObject, nullptr);
    EXPECT_EQ(port->PortDevice(), port->mDeviceObject);
    EXPECT_EQ(Named(u"\\Device\\zorvport0"), port->mDeviceObject);
    EXPECT_EQ(Named(u"\\Device\\zorvport1"), FunctionDevice(b.pdo)->mPort->mDeviceObject);
    EXPECT_EQ(port->mDeviceObject->StackSize, first->mLowerDeviceLink.nextLowerDevice->StackSize + 1);
    EXPECT_EQ(first->mDeviceObject->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(port->mDeviceObject->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE),
              ULONG(DO_BUFFERED_IO | DO_POWER_PAGABLE));
    EXPECT_EQ(first->mDeviceObject->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE),
              ULONG(DO_BUFFERED_IO | DO_POWER_PAGABLE));
    EXPECT_TRUE(PortProbe::StaticId(port).Equals(host::DevNodeDriverKeyName(host::PdoDevNode(a.pdo)).c_str()));
}

TEST_F(NamingTest, StaticPortWithoutAReferenceIsDeletedAtRemoval)
{
    const usbsim::PluggedDevice plugged = Plug("ZS000001", {kStatic});
    ASSERT_THAT(Ports(), SizeIs(1));
    Unplug(plugged);
    EXPECT_THAT(Ports(), IsEmpty());
    EXPECT_EQ(Named(u"\\Device\\zorvport0"), nullptr);
    EXPECT_EQ(host::PoolUsageOf(SerialPort::kPoolTag).blocks, 0u);
}

TEST_F(NamingTest, ReplugWhileThePortIsHeldReusesItWithoutANewComName)
{
    const usbsim::PluggedDevice first = Plug("ZS000001", {kStatic});
    SerialPort* port = FunctionDevice(first.pdo)->mPort;
    HoldPort(port);
    const auto comNames = SerialCommMap();
    ASSERT_THAT(comNames, SizeIs(1));
    Unplug(first);
    ASSERT_THAT(Ports(), ElementsAre(port)) << "the held port waits in the list";
    EXPECT_THAT(SerialCommMap(), IsEmpty());

    const usbsim::PluggedDevice again = Plug("ZS000001");
    ASSERT_EQ(again.arrival, host::Arrival::Started);
    EXPECT_EQ(FunctionDevice(again.pdo)->mPort, port);
    EXPECT_THAT(Ports(), ElementsAre(port));
    EXPECT_EQ(SerialCommMap(), comNames) << "the same name for the same port";
    EXPECT_EQ(Named(u"\\Device\\zorvport1"), nullptr) << "no second device object";
    EXPECT_EQ(host::PoolUsageOf(SerialPort::kPoolTag).blocks, 1u);
    ReleaseHeldPort(port);
}

TEST_F(NamingTest, AnotherDriverKeyGetsANewPort)
{
    const usbsim::PluggedDevice first = Plug("ZS000001", {kStatic});
    SerialPort* held = FunctionDevice(first.pdo)->mPort;
    HoldPort(held);
    Unplug(first);
    const usbsim::PluggedDevice other = Plug("ZS000002", {kStatic});
    SerialPort* port = FunctionDevice(other.pdo)->mPort;
    EXPECT_NE(port, held);
    EXPECT_THAT(Ports(), ElementsAre(held, port));
    EXPECT_EQ(Named(u"\\Device\\zorvport1"), port->mDeviceObject);
    ReleaseHeldPort(held);
    EXPECT_THAT(Ports(), ElementsAre(port));
}

}  // namespace
}  // namespace porttest

namespace porttest {
namespace {

// A request inside the static device object's dispatch routine holds its
// remove lock: the port that loses its last reference meanwhile waits for
// it to leave before it goes.
TEST_F(NamingTest, StaticPortDeletionWaitsForRequestsInsideItsDeviceObject)
{
    const usbsim::PluggedDevice plugged = Plug("ZS000001", {kStatic});
    SerialPort* port = FunctionDevice(plugged.pdo)->mPort;
    IO_REMOVE_LOCK* lock = &HeaderOf(port->mDeviceObject)->removeLock;
    int tag = 0;
    ASSERT_EQ(IoAcquireRemoveLock(lock, &tag), STATUS_SUCCESS);

    std::atomic<bool> unplugged{false};
    PKTHREAD remover = host::StartThread(host::ThreadKind::User, "remover", [&] {
        Unplug(plugged);
        unplugged = true;
    });
    // Removal pauses on its own on the way; wait until the port is unlinked
    // and the remover blocked.
    WaitUntil([&] { return unplugged || (host::IsWaiting(remover) && Ports().empty()); });
    ASSERT_FALSE(unplugged) << "the port went while a request held its device object";
    EXPECT_THAT(Ports(), IsEmpty()) << "unlinked: no create can find it any more";
    EXPECT_EQ(Named(u"\\Device\\zorvport0"), port->mDeviceObject);

    IoReleaseRemoveLock(lock, &tag);
    host::JoinThread(remover);
    EXPECT_TRUE(unplugged);
    EXPECT_EQ(Named(u"\\Device\\zorvport0"), nullptr);
    EXPECT_EQ(host::PoolUsageOf(SerialPort::kPoolTag).blocks, 0u);
}

}  // namespace
}  // namespace porttest
