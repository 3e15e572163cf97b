// A device's arrival and departure on the simulated bus as a function
// driver sees them, and what the device node keeps across re-plug.
#include "tests/usbsim/bus/bus_fixture.h"

#include "host/pnp/devnode.h"
#include "host/reg/host_reg.h"

#include <gmock/gmock.h>

namespace bustest {
namespace {

using ::testing::ElementsAre;

PnpSeen Pnp(UCHAR minor, NTSTATUS lower, PDEVICE_OBJECT pdo)
{
    return {"PnP", minor, STATUS_NOT_SUPPORTED, lower, pdo};
}

std::vector<PnpSeen> Seen()
{
    std::lock_guard guard(Log().mutex);
    return Log().seen;
}

std::u16string StringProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property)
{
    char16_t buffer[256] = {};
    ULONG length = 0;
    EXPECT_EQ(IoGetDeviceProperty(pdo, property, sizeof buffer, buffer, &length), STATUS_SUCCESS);
    return buffer;
}

std::u16string PortName(std::u16string_view instance)
{
    const auto value = host::ReadHardwareValue(instance, u"PortName");
    return value ? value->Text() : u"";
}

usbsim::TmcDeviceConfig WithSerial(std::string serial)
{
    usbsim::TmcDeviceConfig config;
    config.serialNumber = std::move(serial);
    return config;
}

class ArrivalTest : public BusTest {
protected:
    void SetUp() override
    {
        host::ResetRegistry();
        BusTest::SetUp();
    }
};

TEST_F(ArrivalTest, ArrivalAndUnplugReachTheDriverInOrderWithTheStatusesOfThePlatform)
{
    PlugInstrument();
    PDEVICE_OBJECT pdo = plugged.pdo;
    EXPECT_THAT(Seen(), ElementsAre(PnpSeen{"AddDevice", 0, 0, 0, pdo}, Pnp(IRP_MN_START_DEVICE, STATUS_SUCCESS, pdo),
                                    Pnp(IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS, pdo)));
    {
        std::lock_guard guard(Log().mutex);
        ASSERT_EQ(Log().capabilities.size(), 1u);
        const DEVICE_CAPABILITIES& capabilities = Log().capabilities[0];
        EXPECT_TRUE(capabilities.Removable);
        EXPECT_TRUE(capabilities.UniqueID);  // the instance ID is the serial number
        EXPECT_EQ(capabilities.Address, plugged.port->Identity().portNumber);
        EXPECT_EQ(capabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);
    }

    ObfReferenceObject(pdo);
    bus->Unplug(plugged);
    EXPECT_THAT(Seen(), ElementsAre(PnpSeen{"AddDevice", 0, 0, 0, pdo}, Pnp(IRP_MN_START_DEVICE, STATUS_SUCCESS, pdo),
                                    Pnp(IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS, pdo),
                                    Pnp(IRP_MN_SURPRISE_REMOVAL, STATUS_SUCCESS, pdo),
                                    Pnp(IRP_MN_REMOVE_DEVICE, STATUS_SUCCESS, pdo)));
    EXPECT_TRUE(host::IsRemoved(pdo));
    EXPECT_EQ(plugged.port->Pdo(), nullptr);
    ObfDereferenceObject(pdo);
}

TEST_F(ArrivalTest, ThePdoCompletesAPnpRequestItDoesNotHandleWithTheStatusItCarries)
{
    PlugInstrument();
    EXPECT_EQ(host::SendPnp(plugged.pdo, IRP_MN_QUERY_BUS_INFORMATION), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Seen().back(), Pnp(IRP_MN_QUERY_BUS_INFORMATION, STATUS_NOT_SUPPORTED, plugged.pdo));
}

TEST_F(ArrivalTest, TheDeviceNodeNamesTheInstanceAndTheDriverKeyOfThePortsClass)
{
    PlugInstrument();
    EXPECT_EQ(plugged.instancePath, u"USB\\VID_5A56&PID_0488\\ZS000001");
    EXPECT_EQ(host::DevNodeInstancePath(host::PdoDevNode(plugged.pdo)), plugged.instancePath);
    EXPECT_EQ(StringProperty(plugged.pdo, DevicePropertyHardwareID), u"USB\\VID_5A56&PID_0488&REV_0100");
    EXPECT_EQ(StringProperty(plugged.pdo, DevicePropertyDriverKeyName),
              u"{4d36e978-e325-11ce-bfc1-08002be10318}\\0000");
    EXPECT_EQ(StringProperty(plugged.pdo, DevicePropertyDeviceDescription), u"USB488 Simulated Instrument");
    EXPECT_EQ(PortName(plugged.instancePath), u"COM3");
}

// The ports class installer gives the lowest COM number from 3 that the
// arbiter has not handed out; a name already in the hardware key stays.
TEST_F(ArrivalTest, FirstInstallTakesTheLowestFreeComNameFromCom3)
{
    usbsim::ClaimComPort(4);
    host::PresetHardwareString(u"USB\\VID_5A56&PID_0488\\PRESET", u"PortName", u"COM7");
    struct Case {
        std::string serial;
        std::u16string portName;
    };
    const Case cases[] = {{"FIRST", u"COM3"}, {"PRESET", u"COM7"}, {"THIRD", u"COM5"}, {"FOURTH", u"COM6"}};
    std::vector<std::shared_ptr<usbsim::TmcDevice>> devices;
    for (const Case& c : cases) {
        devices.push_back(std::make_shared<usbsim::TmcDevice>(WithSerial(c.serial)));
        const usbsim::PluggedDevice device = bus->Plug(devices.back());
        ASSERT_EQ(device.arrival, host::Arrival::Started) << c.serial;
        EXPECT_EQ(PortName(device.instancePath), c.portName) << c.serial;
    }
    for (unsigned number : {3u, 4u, 5u, 6u, 7u}) {
        EXPECT_TRUE(usbsim::ComPortClaimed(number)) << number;
    }
    EXPECT_FALSE(usbsim::ComPortClaimed(8));
}

TEST_F(ArrivalTest, ReplugFindsTheSameInstanceWithItsKeysAndValues)
{
    PlugInstrument();
    host::DevNode* node = host::PdoDevNode(plugged.pdo);
    const std::u16string driverKey = StringProperty(plugged.pdo, DevicePropertyDriverKeyName);
    host::PresetHardwareDword(plugged.instancePath, u"ReadBufferSize", 2048);
    bus->Unplug(plugged);

    // Another instrument takes COM4 meanwhile; the re-plugged one keeps COM3.
    auto other = std::make_shared<usbsim::TmcDevice>(WithSerial("OTHER"));
    const usbsim::PluggedDevice second = bus->Plug(other);
    EXPECT_EQ(PortName(second.instancePath), u"COM4");

    const usbsim::PluggedDevice again = bus->Plug(instrument);
    ASSERT_EQ(again.arrival, host::Arrival::Started);
    EXPECT_EQ(host::PdoDevNode(again.pdo), node);
    EXPECT_EQ(StringProperty(again.pdo, DevicePropertyDriverKeyName), driverKey);
    EXPECT_EQ(PortName(again.instancePath), u"COM3");
    EXPECT_EQ(host::ReadHardwareValue(again.instancePath, u"ReadBufferSize")->Dword(), 2048u);
    EXPECT_EQ(Seen().back(), Pnp(IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS, again.pdo));
}

TEST_F(ArrivalTest, RemovalWaitsForTheLastOpenFileWhileRequestsFailAsTheDeviceHasGone)
{
    PlugInstrument();
    PDEVICE_OBJECT pdo = plugged.pdo;
    ObfReferenceObject(pdo);
    PFILE_OBJECT file = host::OpenFile(FunctionDeviceObject());
    ASSERT_NE(file, nullptr);
    LowerDeviceLink* link = Link();

    bus->Unplug(plugged);
    EXPECT_EQ(Seen().back(), Pnp(IRP_MN_SURPRISE_REMOVAL, STATUS_SUCCESS, pdo));
    EXPECT_FALSE(host::IsRemoved(pdo));

    uint8_t descriptor[18];
    URB urb = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, descriptor, sizeof descriptor);
    EXPECT_EQ(SubmitAndWait(link->nextLowerDevice, &urb), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);

    host::CloseFile(file);
    EXPECT_EQ(Seen().back(), Pnp(IRP_MN_REMOVE_DEVICE, STATUS_SUCCESS, pdo));
    EXPECT_TRUE(host::IsRemoved(pdo));
    ObfDereferenceObject(pdo);
}

// The instrument drops off the bus when a command arrives (as if unplugged
// mid-transfer): the transfer fails with the device gone, and the hub
// reports the departure on its own.
TEST_F(ArrivalTest, ADeviceThatDetachesItselfIsUnpluggedByTheHub)
{
    PlugInstrument();
    PDEVICE_OBJECT pdo = plugged.pdo;
    ObfReferenceObject(pdo);
    std::vector<uint8_t> configuration = instrument->ConfigurationBytes();
    PURB select = SelectRequestFor(configuration);
    ASSERT_EQ(SubmitAndWait(Link()->nextLowerDevice, select), STATUS_SUCCESS);
    USBD_PIPE_HANDLE bulkOut = select->UrbSelectConfiguration.Interface.Pipes[0].PipeHandle;
    ExFreePool(select);

    instrument->EditFaults([](usbsim::Faults& faults) { faults.vanish = usbsim::VanishPoint::OnCommandMessage; });
    std::vector<uint8_t> message = DevDepMsgOut(1, "*IDN?\n");
    URB transfer = TransferUrb(bulkOut, message.data(), ULONG(message.size()), false);
    EXPECT_EQ(SubmitAndWait(Link()->nextLowerDevice, &transfer), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(transfer.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);

    EXPECT_TRUE(WaitFor([&] { return host::IsRemoved(pdo); }));
    EXPECT_EQ(Seen().back(), Pnp(IRP_MN_REMOVE_DEVICE, STATUS_SUCCESS, pdo));
    EXPECT_TRUE(plugged.port->Gone());
    ObfDereferenceObject(pdo);
}

TEST_F(ArrivalTest, ADeviceVanishingAtATimeIsFoundByTheBusTimer)
{
    PlugInstrument();
    PDEVICE_OBJECT pdo = plugged.pdo;
    ObfReferenceObject(pdo);
    const int64_t start = host::Now();
    instrument->EditFaults([&](usbsim::Faults& faults) {
        faults.vanish = usbsim::VanishPoint::AtTime;
        faults.vanishAtMs = uint64_t(start / 10000) + 250;
    });
    plugged.port->ServiceDevice();
    EXPECT_TRUE(WaitFor([&] { return host::IsRemoved(pdo); }, 1000));
    EXPECT_GE(host::Now() - start, 250 * 10000);
    ObfDereferenceObject(pdo);
}

TEST_F(ArrivalTest, ADeviceThatCannotBeEnumeratedIsNotReported)
{
    instrument = std::make_shared<usbsim::TmcDevice>(usbsim::TmcDeviceConfig{});
    instrument->EditFaults([](usbsim::Faults& faults) {
        faults.stalledControl.push_back({usbsim::kRequestDirectionIn, usbsim::kGetDescriptor});
    });
    const usbsim::PluggedDevice device = bus->Plug(instrument);
    EXPECT_EQ(device.status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(device.pdo, nullptr);
    EXPECT_TRUE(Seen().empty());
}

TEST_F(ArrivalTest, TheSameInstanceCannotBePresentTwice)
{
    PlugInstrument();
    auto twin = std::make_shared<usbsim::TmcDevice>(usbsim::TmcDeviceConfig{});
    const usbsim::PluggedDevice device = bus->Plug(twin);
    EXPECT_EQ(device.status, STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(device.pdo, nullptr);
    EXPECT_NE(device.port->Identity().portNumber, plugged.port->Identity().portNumber);
}

// ---------------------------------------------------------------- what the hub reports

// The IDs the hub reports are tested with the host's USB stack (tests/host/usb).

TEST(HubReport, ComArbiterNumbers)
{
    EXPECT_EQ(usbsim::LowestFreeComPort({}, 3), 3u);
    EXPECT_EQ(usbsim::LowestFreeComPort({0x0C}, 3), 5u);  // COM3 and COM4 claimed
    EXPECT_EQ(usbsim::LowestFreeComPort(std::vector<uint8_t>(32, 0xFF), 3), std::nullopt);
    EXPECT_EQ(usbsim::ComPortNumber(u"COM12"), 12u);
    EXPECT_EQ(usbsim::ComPortNumber(u"COM0"), std::nullopt);
    EXPECT_EQ(usbsim::ComPortNumber(u"LPT1"), std::nullopt);
    EXPECT_EQ(usbsim::ComPortNumber(u"COM1x"), std::nullopt);
}

}  // namespace
}  // namespace bustest
