// How a started port makes itself visible and takes it back at stop: the
// \DosDevices link and SERIALCOMM value of its COM name, the COM port
// interface and a configured one; a start that cannot name the port fails
// with its event-log texts and leaves nothing registered.
#include "tests/serial/port/port_fixture.h"

#include "host/user/host_user.h"

#include <gmock/gmock.h>

namespace porttest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;

using ComNameTest = PortTest;

// {4c6f5a72-7670-6f72-7400-5573657249ff}
constexpr GUID kUserGuid = {0x4C6F5A72, 0x7670, 0x6F72, {0x74, 0x00, 0x55, 0x73, 0x65, 0x72, 0x49, 0xFF}};
constexpr char16_t kUserGuidText[] = u"{4C6F5A72-7670-6F72-7400-5573657249FF}";
constexpr char16_t kUserGuidWithoutBraces[] = u"4C6F5A72-7670-6F72-7400-5573657249FF";

std::vector<std::u16string> DosLinks()
{
    std::vector<std::u16string> links;
    for (const host::SymbolicLinkInfo& link : host::SymbolicLinks()) {
        if (link.name.starts_with(u"\\GLOBAL??\\COM")) {
            links.push_back(link.name + u" -> " + link.target);
        }
    }
    return links;
}

TEST_F(ComNameTest, PortNameGivesALinkAndASerialCommValueBothRemovedAtStop)
{
    const usbsim::PluggedDevice plugged = Plug("ZS000001", {Text(u"PortName", u"COM7")});
    ASSERT_EQ(plugged.arrival, host::Arrival::Started);
    EXPECT_THAT(DosLinks(), ElementsAre(u"\\GLOBAL??\\COM7 -> \\Device\\zorvport0"));
    EXPECT_THAT(SerialCommMap(), ElementsAre(Pair(u"\\Device\\zorvport0", u"COM7")));
    EXPECT_THAT(Interfaces(GUID_DEVINTERFACE_COMPORT), SizeIs(1));
    EXPECT_TRUE(FunctionDevice(plugged.pdo)->mPort->LinkStarted());

    // A rebalance stops the port (everything taken back) and starts it again
    // with the name changed meanwhile.
    host::PresetHardwareString(InstancePath("ZS000001"), u"PortName", u"COM12");
    ASSERT_EQ(host::Rebalance(plugged.pdo).outcome, host::PnpOutcome::Done);
    EXPECT_THAT(DosLinks(), ElementsAre(u"\\GLOBAL??\\COM12 -> \\Device\\zorvport0"));
    EXPECT_THAT(SerialCommMap(), ElementsAre(Pair(u"\\Device\\zorvport0", u"COM12")));

    Unplug(plugged);
    EXPECT_THAT(DosLinks(), IsEmpty());
    EXPECT_THAT(SerialCommMap(), IsEmpty());
    EXPECT_THAT(Interfaces(GUID_DEVINTERFACE_COMPORT), IsEmpty());
}

TEST_F(ComNameTest, StopTakesTheNameBack)
{
    const usbsim::PluggedDevice plugged = Plug("ZS000001", {Text(u"PortName", u"COM7")});
    ASSERT_EQ(host::SendPnp(plugged.pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(host::SendPnp(plugged.pdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_THAT(DosLinks(), IsEmpty());
    EXPECT_THAT(SerialCommMap(), IsEmpty());
    EXPECT_THAT(Interfaces(GUID_DEVINTERFACE_COMPORT), IsEmpty());
    ASSERT_EQ(host::SendPnp(plugged.pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_THAT(SerialCommMap(), ElementsAre(Pair(u"\\Device\\zorvport0", u"COM7")));
}

TEST_F(ComNameTest, DisableComLinkRegistersOnlyTheInterfaces)
{
    const usbsim::PluggedDevice plugged = Plug("ZS000001", {Text(u"PortName", u"COM7"), Number(u"DisableComLink", 1)});
    ASSERT_EQ(plugged.arrival, host::Arrival::Started);
    EXPECT_THAT(DosLinks(), IsEmpty());
    EXPECT_THAT(SerialCommMap(), IsEmpty());
    EXPECT_THAT(Interfaces(GUID_DEVINTERFACE_COMPORT), SizeIs(1));
}

struct UserInterfaceCase {
    const char* name;
    std::u16string text;
    size_t interfaces;
};

class UserInterface : public PortTest, public ::testing::WithParamInterface<UserInterfaceCase> {};

TEST_P(UserInterface, ConfiguredClassInBraceFormAddsASecondInterface)
{
    const UserInterfaceCase& c = GetParam();
    const usbsim::PluggedDevice plugged =
        Plug("ZS000001", {Text(u"PortName", u"COM7"), Text(u"DriverUserInterfaceGuid", c.text)});
    ASSERT_EQ(plugged.arrival, host::Arrival::Started);
    EXPECT_THAT(Interfaces(kUserGuid), SizeIs(c.interfaces));
    EXPECT_THAT(Interfaces(GUID_DEVINTERFACE_COMPORT), SizeIs(1));
    EXPECT_THAT(EventTexts(), IsEmpty());
    Unplug(plugged);
    EXPECT_THAT(Interfaces(kUserGuid), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Texts, UserInterface,
                         ::testing::Values(UserInterfaceCase{"Braces", kUserGuidText, 1},
                                           UserInterfaceCase{"WithoutBraces", kUserGuidWithoutBraces, 0},
                                           UserInterfaceCase{"NoGuid", u"scope", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr char16_t kLinkText[] =
    u"Cannot create symbolic link. Use Device Manager to select a free COM port for this driver.";
// 103 characters: an entry carries the first 99.
const std::u16string kRegisterText =
    std::u16string(
        u"Cannot create symbolic link. Assign a free COM port number in the property page of the device manager.")
        .substr(0, 99);

TEST_F(ComNameTest, TakenComNameFailsTheStartWithBothTextsAndLeavesNothing)
{
    const usbsim::PluggedDevice first = Plug("ZS000001", {Text(u"PortName", u"COM7")});
    ASSERT_EQ(first.arrival, host::Arrival::Started);
    const usbsim::PluggedDevice second = Plug("ZS000002", {Text(u"PortName", u"COM7")});
    EXPECT_EQ(second.arrival, host::Arrival::StartFailed);
    EXPECT_THAT(EventTexts(), ElementsAre(kLinkText, kRegisterText));
    EXPECT_THAT(SerialCommMap(), ElementsAre(Pair(u"\\Device\\zorvport0", u"COM7")));
    EXPECT_THAT(Interfaces(GUID_DEVINTERFACE_COMPORT), SizeIs(1));
    EXPECT_THAT(Ports(), SizeIs(1)) << "the failed device's port went with its removal";
}

TEST_F(ComNameTest, MissingPortNameFailsTheStartWithTheSecondTextOnly)
{
    const usbsim::PluggedDevice plugged = Plug();
    host::DeleteRegistryValue(host::HardwareKeyPath(InstancePath("ZS000001")), u"PortName");
    ASSERT_EQ(host::Rebalance(plugged.pdo).outcome, host::PnpOutcome::StartFailed);
    EXPECT_THAT(EventTexts(), ElementsAre(kRegisterText));
    EXPECT_THAT(SerialCommMap(), IsEmpty());
    EXPECT_THAT(Interfaces(GUID_DEVINTERFACE_COMPORT), IsEmpty());
}

}  // namespace
}  // namespace porttest
