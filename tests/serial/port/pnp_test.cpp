// The function device through every PnP minor code it handles, on the
// product's driver above the simulated instrument: starts refused below and
// by the port, the cancelled queries, stop and start with the link, surprise
// removal, disable, capabilities, and creates that arrive before start.
#include "tests/serial/port/port_fixture.h"

#include "host/user/host_user.h"

#include <gmock/gmock.h>

namespace porttest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using PnpTest = PortTest;

constexpr UCHAR kGetCapabilities = 7;

// Requests of the trace: GET_CAPABILITIES to a device, and
// SELECT_CONFIGURATION with (configure) or without (unconfigure) a descriptor.
size_t CapabilityQueries(usbsim::UsbBus& bus, uint8_t address)
{
    size_t n = 0;
    for (const usbsim::UrbEvent& event : bus.Trace().Events()) {
        n += event.stage == usbsim::UrbStage::Submitted && event.deviceAddress == address &&
             event.function == URB_FUNCTION_CLASS_INTERFACE && event.setup && event.setup->bRequest == kGetCapabilities;
    }
    return n;
}

std::vector<bool> Configurations(usbsim::UsbBus& bus)
{
    std::vector<bool> configured;
    for (const usbsim::UrbEvent& event : bus.Trace().Events()) {
        if (event.stage == usbsim::UrbStage::Submitted && event.function == URB_FUNCTION_SELECT_CONFIGURATION) {
            configured.push_back(event.setup && event.setup->wValue != 0);
        }
    }
    return configured;
}

uint8_t AddressOf(const usbsim::PluggedDevice& plugged)
{
    return plugged.port->Identity().deviceAddress;
}

NTSTATUS OpenStatus(PDEVICE_OBJECT device)
{
    NTSTATUS status = STATUS_SUCCESS;
    PFILE_OBJECT file = host::OpenFile(device, &status);
    if (file != nullptr) {
        host::CloseFile(file);
    }
    return status;
}

// A device on a bare host PDO: its start is answered as the test says and
// no USB request is ever answered.
struct BarePdoCase {
    const char* name;
    NTSTATUS lowerStart;
    std::vector<Preset> presets;
    NTSTATUS failure;  // what the node is marked failed with
    size_t eventEntries;
};

class StartRefused : public PortTest, public ::testing::WithParamInterface<BarePdoCase> {};

TEST_P(StartRefused, FailedStartLeavesNoPortAndNothingRegistered)
{
    const BarePdoCase& c = GetParam();
    const std::u16string instance = InstancePath("BARE1");
    for (const Preset& preset : c.presets) {
        host::PresetHardwareString(instance, preset.name, preset.text);
    }
    auto bus = std::make_shared<host::TestPdo>();
    bus->startStatus = c.lowerStart;
    host::DevNodeDescription description;
    description.instancePath = instance;
    description.hardwareIds = {kInstrumentId};
    host::Arrival arrival;
    PDEVICE_OBJECT pdo = host::PlugDevice(description, bus, &arrival);
    EXPECT_EQ(arrival, host::Arrival::StartFailed);
    EXPECT_EQ(host::DevNodeFailure(host::PdoDevNode(pdo)), c.failure);
    EXPECT_THAT(host::EventLogEntries(), SizeIs(c.eventEntries));
    EXPECT_THAT(Ports(), IsEmpty());
    EXPECT_THAT(SerialCommMap(), IsEmpty());
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    host::Unplug(pdo);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, StartRefused,
    ::testing::Values(BarePdoCase{"ByTheLowerDrivers", STATUS_DEVICE_NOT_CONNECTED, {}, STATUS_DEVICE_NOT_CONNECTED, 0},
                      // No "PortName": the port cannot register.
                      BarePdoCase{"ByThePort", STATUS_SUCCESS, {}, STATUS_OBJECT_NAME_NOT_FOUND, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpTest, QueryStopThenCancelStopReturnsToStartedAndServesCreatesAgain)
{
    const usbsim::PluggedDevice plugged = Plug();
    TmcFunctionDevice* device = FunctionDevice(plugged.pdo);
    ASSERT_EQ(host::SendPnp(plugged.pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(device->CurrentPnpState(), StopPending);
    EXPECT_EQ(OpenStatus(device->mDeviceObject), STATUS_DELETE_PENDING);
    ASSERT_EQ(host::SendPnp(plugged.pdo, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(device->CurrentPnpState(), Started);
    EXPECT_NE(OpenStatus(device->mDeviceObject), STATUS_DELETE_PENDING);

    ASSERT_EQ(host::CancelledDisable(plugged.pdo).outcome, host::PnpOutcome::Done);
    EXPECT_EQ(device->CurrentPnpState(), Started);
    EXPECT_TRUE(device->mPort->LinkStarted());
}

// Holds the port's openMutex on a thread of its own until told to let go.
class MutexHolder {
public:
    explicit MutexHolder(SerialPort* port)
    {
        KeInitializeEvent(&mHeld, NotificationEvent, FALSE);
        KeInitializeEvent(&mRelease, NotificationEvent, FALSE);
        mThread = host::StartThread(host::ThreadKind::User, "holder", [this, port] {
            port->LockPort();
            KeSetEvent(&mHeld, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&mRelease, Executive, KernelMode, FALSE, nullptr);
            port->UnlockPort();
        });
        KeWaitForSingleObject(&mHeld, Executive, KernelMode, FALSE, nullptr);
    }
    ~MutexHolder()
    {
        Release();
        host::JoinThread(mThread);
    }
    void Release() { KeSetEvent(&mRelease, IO_NO_INCREMENT, FALSE); }

private:
    KEVENT mHeld;
    KEVENT mRelease;
    PKTHREAD mThread = nullptr;
};

TEST_F(PnpTest, StateChangesWaitForTheOpenMutexAndCancelRemoveWhileStartedDoesNot)
{
    const usbsim::PluggedDevice plugged = Plug();
    TmcFunctionDevice* device = FunctionDevice(plugged.pdo);
    MutexHolder holder(device->mPort);

    // Nothing to undo: passed on at once, though the mutex is taken.
    EXPECT_EQ(host::SendPnp(plugged.pdo, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(device->CurrentPnpState(), Started);

    bool rebalanced = false;
    PKTHREAD pnp = host::StartThread(host::ThreadKind::User, "pnp", [&] {
        rebalanced = host::Rebalance(plugged.pdo).outcome == host::PnpOutcome::Done;
    });
    WaitUntil([&] { return host::IsWaiting(pnp); });
    EXPECT_EQ(device->CurrentPnpState(), Started) << "the query-stop waits for the mutex";
    holder.Release();
    host::JoinThread(pnp);
    EXPECT_TRUE(rebalanced);
    EXPECT_EQ(device->CurrentPnpState(), Started);
}

TEST_F(PnpTest, StopUnconfiguresTheLinkAndStartBringsItBack)
{
    const usbsim::PluggedDevice plugged = Plug();
    const uint8_t address = AddressOf(plugged);
    ASSERT_EQ(CapabilityQueries(*mBus, address), 1u);
    SerialPort* port = FunctionDevice(plugged.pdo)->mPort;

    ASSERT_EQ(host::SendPnp(plugged.pdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(host::SendPnp(plugged.pdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(FunctionDevice(plugged.pdo)->CurrentPnpState(), Stopped);
    EXPECT_FALSE(port->LinkStarted());
    EXPECT_THAT(Configurations(*mBus), ElementsAre(true, false));

    ASSERT_EQ(host::SendPnp(plugged.pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(FunctionDevice(plugged.pdo)->CurrentPnpState(), Started);
    EXPECT_TRUE(port->LinkStarted());
    EXPECT_THAT(Configurations(*mBus), ElementsAre(true, false, true));
    EXPECT_EQ(CapabilityQueries(*mBus, address), 2u);
}

TEST_F(PnpTest, SurpriseRemovalThenRemovalTakesFunctionDeviceAndPortAway)
{
    const usbsim::PluggedDevice plugged = Plug();
    ASSERT_THAT(Ports(), SizeIs(1));
    Unplug(plugged);
    EXPECT_THAT(Ports(), IsEmpty());
    EXPECT_THAT(Configurations(*mBus), ElementsAre(true)) << "a device that has gone is not unconfigured";
    EXPECT_EQ(host::PoolUsageOf(TmcFunctionDevice::kPoolTag).blocks, 0u);
    EXPECT_EQ(host::PoolUsageOf(SerialPort::kPoolTag).blocks, 0u);
}

TEST_F(PnpTest, DisableWithoutAHandleRemovesAndPlugStartsAgain)
{
    const usbsim::PluggedDevice plugged = Plug("ZS000001", {Text(u"PortName", u"COM7")});
    ASSERT_EQ(host::Disable(plugged.pdo).outcome, host::PnpOutcome::Done);
    EXPECT_EQ(plugged.pdo->AttachedDevice, nullptr);
    EXPECT_THAT(Ports(), IsEmpty());
    EXPECT_THAT(SerialCommMap(), IsEmpty());
    EXPECT_THAT(Configurations(*mBus), ElementsAre(true)) << "removal stops the link without unconfiguring";

    EXPECT_EQ(host::Plug(plugged.pdo), host::Arrival::Started);
    EXPECT_THAT(Ports(), SizeIs(1));
    EXPECT_THAT(SerialCommMap(), SizeIs(1));
    EXPECT_EQ(CapabilityQueries(*mBus, AddressOf(plugged)), 2u);
}

TEST_F(PnpTest, CapabilitiesSaySurpriseRemovalIsOkAndAQueryWithoutThemFails)
{
    const usbsim::PluggedDevice plugged = Plug();
    EXPECT_TRUE(host::ReportedCapabilities(plugged.pdo).SurpriseRemovalOK);
    EXPECT_EQ(host::SendPnp(plugged.pdo, IRP_MN_QUERY_CAPABILITIES), STATUS_UNSUCCESSFUL);
}

TEST_F(PnpTest, OtherMinorCodesArePassedDownUntouched)
{
    const usbsim::PluggedDevice plugged = Plug();
    // The bus answers what it has no answer for with the status carried.
    EXPECT_EQ(host::SendPnp(plugged.pdo, IRP_MN_QUERY_PNP_DEVICE_STATE), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(host::SendPnp(plugged.pdo, IRP_MN_QUERY_DEVICE_RELATIONS), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(host::SendPnp(plugged.pdo, IRP_MN_QUERY_INTERFACE), STATUS_NOT_SUPPORTED);
}

TEST_F(PnpTest, CreateBeforeStartIsDeletePending)
{
    host::DevNodeDescription description;
    description.instancePath = InstancePath("BARE2");
    description.hardwareIds = {kInstrumentId};
    PDEVICE_OBJECT pdo = host::CreatePdo(description, std::make_shared<host::TestPdo>());
    ASSERT_EQ(mDriver->DriverExtension->AddDevice(mDriver, pdo), STATUS_SUCCESS);
    EXPECT_EQ(FunctionDevice(pdo)->CurrentPnpState(), Added);
    EXPECT_EQ(OpenStatus(pdo->AttachedDevice), STATUS_DELETE_PENDING);
    EXPECT_EQ(host::SendPnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    host::DeletePdo(pdo);
}

TEST_F(PnpTest, TwoInstrumentsGetTwoPortsAndTwoComNamesAndEachLinkStarts)
{
    const usbsim::PluggedDevice a = Plug("ZS000001");
    const usbsim::PluggedDevice b = Plug("ZS000002");
    ASSERT_EQ(a.arrival, host::Arrival::Started);
    ASSERT_EQ(b.arrival, host::Arrival::Started);
    EXPECT_THAT(Ports(), SizeIs(2));
    const auto map = SerialCommMap();
    ASSERT_THAT(map, SizeIs(2));
    EXPECT_NE(map[0].second, map[1].second);
    EXPECT_THAT(Interfaces(GUID_DEVINTERFACE_COMPORT), SizeIs(2));
    EXPECT_EQ(CapabilityQueries(*mBus, AddressOf(a)), 1u);
    EXPECT_EQ(CapabilityQueries(*mBus, AddressOf(b)), 1u);
}

struct PowerCase {
    const char* name;
    UCHAR minor;
    POWER_STATE_TYPE type;
    ULONG state;
    NTSTATUS lower;  // what the bus answers
};

class PowerPassedDown : public PortTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerPassedDown, CompletesWithTheLowerStatus)
{
    const PowerCase& c = GetParam();
    const usbsim::PluggedDevice plugged = Plug();
    POWER_STATE state;
    state.DeviceState = static_cast<DEVICE_POWER_STATE>(c.state);
    EXPECT_EQ(host::SendPower(plugged.pdo, c.minor, c.type, state), c.lower);
    if (c.minor == IRP_MN_SET_POWER && c.type == DevicePowerState) {
        EXPECT_EQ(host::RecordedPowerState(plugged.pdo, DevicePowerState).DeviceState, state.DeviceState);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PowerPassedDown,
    ::testing::Values(
        PowerCase{"SetDeviceD3", IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3, STATUS_SUCCESS},
        PowerCase{"SetSystemS3", IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3, STATUS_SUCCESS},
        PowerCase{"QueryDevice", IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD3, STATUS_SUCCESS},
        PowerCase{"WaitWake", IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemWorking, STATUS_NOT_SUPPORTED}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace porttest

namespace porttest {
namespace {

// A request inside the function device's dispatch routine (a create past
// its Started check, a read being forwarded) holds the remove lock that
// removal drains: the port it forwards to stays until the drain is over.
TEST_F(PnpTest, RemovalKeepsThePortUntilTheRequestsInsideHaveLeft)
{
    const usbsim::PluggedDevice plugged = Plug();
    TmcFunctionDevice* device = FunctionDevice(plugged.pdo);
    SerialPort* port = device->mPort;
    IO_REMOVE_LOCK* lock = &HeaderOf(device->mDeviceObject)->removeLock;
    int tag = 0;
    ASSERT_EQ(IoAcquireRemoveLock(lock, &tag), STATUS_SUCCESS);

    std::atomic<bool> unplugged{false};
    PKTHREAD remover = host::StartThread(host::ThreadKind::User, "remover", [&] {
        Unplug(plugged);
        unplugged = true;
    });
    WaitUntil([&] { return host::IsWaiting(remover) && device->CurrentPnpState() == Removed; });
    EXPECT_FALSE(unplugged);
    EXPECT_THAT(Ports(), ElementsAre(port)) << "the port a request inside may reach is still there";
    EXPECT_EQ(host::PoolUsageOf(SerialPort::kPoolTag).blocks, 1u);

    IoReleaseRemoveLock(lock, &tag);
    host::JoinThread(remover);
    EXPECT_TRUE(unplugged);
    EXPECT_THAT(Ports(), IsEmpty());
    EXPECT_EQ(host::PoolUsageOf(SerialPort::kPoolTag).blocks, 0u);
}

}  // namespace
}  // namespace porttest
