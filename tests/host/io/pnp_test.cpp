// The loader and the PnP manager's device lifecycle as function drivers see
// it: which driver a device gets, the requests of arrival and removal in
// their order and with the status they carry, failures, and unload with
// nothing left behind.
#include "tests/host/io/io_fixture.h"

#include <gmock/gmock.h>

namespace iotest {
namespace {

using ::testing::ElementsAre;

// What reached a function driver, in order.
struct Seen {
    UCHAR major;
    UCHAR minor;
    NTSTATUS carried;  // IoStatus.Status as it arrived
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* os)
{
    *os << "{major " << int(seen.major) << ", minor " << int(seen.minor) << ", 0x" << std::hex << seen.carried << "}";
}

Seen Pnp(UCHAR minor)
{
    return {IRP_MJ_PNP, minor, STATUS_NOT_SUPPORTED};
}

Seen File(UCHAR major)
{
    return {major, 0, STATUS_SUCCESS};
}

// A function driver that attaches above each PDO it is given, records every
// request and passes it down; removal detaches and deletes.
struct FunctionDriver {
    NTSTATUS addStatus = STATUS_SUCCESS;
    UCHAR refusedMinor = 0xFF;           // a PnP minor code completed with STATUS_UNSUCCESSFUL instead of passed down
    std::function<NTSTATUS()> onCreate;  // what a create does and completes with, when set
    std::vector<PDEVICE_OBJECT> added;   // the PDOs AddDevice received
    std::vector<Seen> seen;
    std::u16string registryPath;
    PDRIVER_OBJECT object = nullptr;
};

struct FunctionDevice {
    FunctionDriver* driver;
    PDEVICE_OBJECT lower;
};

FunctionDriver* gDrivers[2];

template <int N>
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    FunctionDriver* self = gDrivers[N];
    self->added.push_back(pdo);
    if (!NT_SUCCESS(self->addStatus)) {
        return self->addStatus;
    }
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FunctionDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* device = static_cast<FunctionDevice*>(fdo->DeviceExtension);
    device->driver = self;
    device->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS FunctionDispatch(PDEVICE_OBJECT fdo, PIRP irp)
{
    auto* device = static_cast<FunctionDevice*>(fdo->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    device->driver->seen.push_back({stack->MajorFunction, stack->MinorFunction, irp->IoStatus.Status});
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: return Complete(irp, device->driver->onCreate ? device->driver->onCreate() : STATUS_SUCCESS);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE: return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_PNP:
        if (stack->MinorFunction == device->driver->refusedMinor) {
            return Complete(irp, STATUS_UNSUCCESSFUL);
        }
        if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
            PDEVICE_OBJECT lower = device->lower;
            IoSkipCurrentIrpStackLocation(irp);
            const NTSTATUS status = IoCallDriver(lower, irp);
            IoDetachDevice(lower);
            IoDeleteDevice(fdo);
            return status;
        }
        [[fallthrough]];
    default: IoSkipCurrentIrpStackLocation(irp); return IoCallDriver(device->lower, irp);
    }
}

template <int N>
NTSTATUS FunctionDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    gDrivers[N]->object = driver;
    gDrivers[N]->registryPath.assign(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) {
        dispatch = FunctionDispatch;
    }
    driver->DriverExtension->AddDevice = AddDevice<N>;
    return STATUS_SUCCESS;
}

constexpr char16_t kInstrumentId[] = u"USB\\VID_1234&PID_5678";
constexpr char16_t kTmcClassId[] = u"USB\\Class_FE&SubClass_03";

host::DevNodeDescription Instrument(std::u16string serial, std::vector<std::u16string> hardwareIds,
                                    std::vector<std::u16string> compatibleIds)
{
    host::DevNodeDescription description;
    description.instancePath = u"USB\\VID_1234&PID_5678\\" + serial;
    description.hardwareIds = std::move(hardwareIds);
    description.compatibleIds = std::move(compatibleIds);
    return description;
}

host::DevNodeDescription Instrument(std::u16string serial)
{
    return Instrument(std::move(serial), {u"USB\\VID_1234&PID_5678&REV_0100", kInstrumentId},
                      {u"USB\\Class_FE&SubClass_03&Prot_01", kTmcClassId, u"USB\\Class_FE"});
}

class PnpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gDrivers[0] = &mDrivers[0];
        gDrivers[1] = &mDrivers[1];
    }
    void TearDown() override
    {
        for (PDRIVER_OBJECT driver : host::LoadedDrivers()) {
            host::UnloadDriver(driver);
        }
        EXPECT_EQ(host::LiveIrpCount(), 0u);
        EXPECT_EQ(host::LiveDeviceCount(), 0u);
    }

    void Load(int n, std::u16string name, std::vector<std::u16string> ids)
    {
        ASSERT_EQ(host::LoadDriver({name, n == 0 ? FunctionDriverEntry<0> : FunctionDriverEntry<1>, std::move(ids)}),
                  STATUS_SUCCESS);
    }

    // A PDO referenced by the test, so it can be looked at after its removal.
    PDEVICE_OBJECT Plug(const host::DevNodeDescription& description, host::Arrival expected,
                        std::shared_ptr<host::TestPdo> bus = std::make_shared<host::TestPdo>())
    {
        host::Arrival arrival;
        PDEVICE_OBJECT pdo = host::PlugDevice(description, std::move(bus), &arrival);
        EXPECT_EQ(arrival, expected);
        ObReferenceObject(pdo);
        mPdos.push_back(pdo);
        return pdo;
    }
    void Unplug(PDEVICE_OBJECT pdo) { host::Unplug(pdo); }
    void ReleasePdos()
    {
        for (PDEVICE_OBJECT pdo : mPdos) {
            ObDereferenceObject(pdo);
        }
        mPdos.clear();
    }

    FunctionDriver mDrivers[2];
    std::vector<PDEVICE_OBJECT> mPdos;
};

TEST_F(PnpTest, ArrivalSendsStartThenQueryCapabilitiesEachCarryingNotSupported)
{
    Load(0, u"tmcA", {kInstrumentId});
    PDEVICE_OBJECT pdo = Plug(Instrument(u"SN1"), host::Arrival::Started);

    EXPECT_THAT(mDrivers[0].added, ElementsAre(pdo));
    EXPECT_THAT(mDrivers[0].seen, ElementsAre(Pnp(IRP_MN_START_DEVICE), Pnp(IRP_MN_QUERY_CAPABILITIES)));
    EXPECT_EQ(host::DevNodePdo(host::PdoDevNode(pdo)), pdo);

    Unplug(pdo);
    ReleasePdos();
}

TEST_F(PnpTest, ThePdoAnswersAsABusDriver)
{
    Load(0, u"tmcA", {kInstrumentId});
    auto bus = std::make_shared<host::TestPdo>();
    bus->surpriseRemovalOk = true;
    PDEVICE_OBJECT pdo = Plug(Instrument(u"SN1"), host::Arrival::Started, bus);

    DEVICE_CAPABILITIES capabilities = host::ReportedCapabilities(pdo);
    EXPECT_TRUE(capabilities.Removable);
    EXPECT_TRUE(capabilities.SurpriseRemovalOK);
    EXPECT_EQ(capabilities.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(capabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
    // A minor code the bus does not know completes with the status it carries.
    EXPECT_EQ(host::SendPnp(pdo, IRP_MN_QUERY_PNP_DEVICE_STATE), STATUS_NOT_SUPPORTED);
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    EXPECT_EQ(host::SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, d3), STATUS_SUCCESS);
    EXPECT_EQ(host::RecordedPowerState(pdo, DevicePowerState).DeviceState, PowerDeviceD3);

    Unplug(pdo);
    ReleasePdos();
}

TEST_F(PnpTest, UnplugSendsSurpriseRemovalThenRemoveOnceTheLastFileHasClosed)
{
    Load(0, u"tmcA", {kInstrumentId});
    PDEVICE_OBJECT pdo = Plug(Instrument(u"SN1"), host::Arrival::Started);
    PDEVICE_OBJECT fdo = pdo->AttachedDevice;
    PFILE_OBJECT file = host::OpenFile(fdo);
    ASSERT_NE(file, nullptr);
    mDrivers[0].seen.clear();

    Unplug(pdo);
    EXPECT_THAT(mDrivers[0].seen, ElementsAre(Pnp(IRP_MN_SURPRISE_REMOVAL)));
    EXPECT_FALSE(host::IsRemoved(pdo));

    host::CloseFile(file);
    EXPECT_THAT(mDrivers[0].seen, ElementsAre(Pnp(IRP_MN_SURPRISE_REMOVAL), File(IRP_MJ_CLEANUP), File(IRP_MJ_CLOSE),
                                              Pnp(IRP_MN_REMOVE_DEVICE)));
    EXPECT_TRUE(host::IsRemoved(pdo));
    EXPECT_EQ(host::DevNodePdo(host::PdoDevNode(pdo)), nullptr);  // the bus let the PDO go
    ReleasePdos();
}

// The instrument leaves while a create is in the driver, which then fails
// it: the unplug finds the create's file still counted and waits, and the
// failed create's end is what lets the removal go on.
TEST_F(PnpTest, UnplugDuringACreateThatFailsRemovesOnceTheCreateHasEnded)
{
    Load(0, u"tmcA", {kInstrumentId});
    PDEVICE_OBJECT pdo = Plug(Instrument(u"SN1"), host::Arrival::Started);
    PDEVICE_OBJECT fdo = pdo->AttachedDevice;
    mDrivers[0].onCreate = [this, pdo] {
        host::RunOnThread("usb hub", [this, pdo] { Unplug(pdo); });
        return STATUS_DELETE_PENDING;
    };
    mDrivers[0].seen.clear();

    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(host::OpenFile(fdo, &status), nullptr);
    EXPECT_EQ(status, STATUS_DELETE_PENDING);
    EXPECT_THAT(mDrivers[0].seen,
                ElementsAre(File(IRP_MJ_CREATE), Pnp(IRP_MN_SURPRISE_REMOVAL), Pnp(IRP_MN_REMOVE_DEVICE)));
    EXPECT_TRUE(host::IsRemoved(pdo));
    EXPECT_EQ(host::DevNodePdo(host::PdoDevNode(pdo)), nullptr);
    ReleasePdos();
}

TEST_F(PnpTest, UnplugWithoutOpenFilesRemovesAtOnce)
{
    Load(0, u"tmcA", {kInstrumentId});
    PDEVICE_OBJECT pdo = Plug(Instrument(u"SN1"), host::Arrival::Started);
    mDrivers[0].seen.clear();
    Unplug(pdo);
    EXPECT_THAT(mDrivers[0].seen, ElementsAre(Pnp(IRP_MN_SURPRISE_REMOVAL), Pnp(IRP_MN_REMOVE_DEVICE)));
    EXPECT_TRUE(host::IsRemoved(pdo));
    ReleasePdos();
}

// Two drivers loaded at once: one for the instrument's hardware ID, one for
// the class's compatible ID. A hardware ID outranks a compatible one.
struct MatchCase {
    const char* name;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    int driver;  // -1: none
};

class MatchTest : public PnpTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(MatchTest, DeviceGetsTheDriverItsIdsSelect)
{
    const MatchCase& c = GetParam();
    Load(0, u"tmcA", {kInstrumentId});
    Load(1, u"tmcB", {kTmcClassId});
    const host::Arrival expected = c.driver < 0 ? host::Arrival::NoDriver : host::Arrival::Started;
    PDEVICE_OBJECT pdo = Plug(Instrument(u"SN1", c.hardwareIds, c.compatibleIds), expected);

    for (int n = 0; n < 2; n++) {
        EXPECT_EQ(mDrivers[n].added.size(), n == c.driver ? 1u : 0u) << "driver " << n;
    }
    if (c.driver >= 0) {
        EXPECT_EQ(pdo->AttachedDevice->DriverObject, mDrivers[c.driver].object);
    }
    EXPECT_EQ(mDrivers[0].registryPath, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\tmcA");
    EXPECT_EQ(mDrivers[1].registryPath, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\tmcB");
    Unplug(pdo);
    ReleasePdos();
}

INSTANTIATE_TEST_SUITE_P(
    Ids, MatchTest,
    ::testing::Values(MatchCase{"HardwareId", {u"USB\\VID_1234&PID_5678&REV_0100", kInstrumentId}, {}, 0},
                      MatchCase{"CompatibleId", {u"USB\\VID_9999&PID_0001"}, {kTmcClassId, u"USB\\Class_FE"}, 1},
                      MatchCase{"HardwareIdOutranksCompatibleId", {kInstrumentId}, {kTmcClassId}, 0},
                      MatchCase{"IdsDifferInCaseOnly", {u"usb\\vid_1234&pid_5678"}, {}, 0},
                      MatchCase{"NoDriver", {u"USB\\VID_9999&PID_0001"}, {u"USB\\Class_08"}, -1}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

TEST_F(PnpTest, FailedAddDeviceMarksTheNodeFailedAndSendsNoStart)
{
    Load(0, u"tmcA", {kInstrumentId});
    mDrivers[0].addStatus = STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT pdo = Plug(Instrument(u"SN1"), host::Arrival::AddFailed);

    EXPECT_EQ(mDrivers[0].added.size(), 1u);
    EXPECT_TRUE(mDrivers[0].seen.empty());
    EXPECT_EQ(host::DevNodeFailure(host::PdoDevNode(pdo)), STATUS_INSUFFICIENT_RESOURCES);
    Unplug(pdo);
    ReleasePdos();
}

TEST_F(PnpTest, FailedStartMarksTheNodeFailedAndTakesTheStackDown)
{
    Load(0, u"tmcA", {kInstrumentId});
    auto bus = std::make_shared<host::TestPdo>();
    bus->startStatus = STATUS_DEVICE_NOT_READY;
    PDEVICE_OBJECT pdo = Plug(Instrument(u"SN1"), host::Arrival::StartFailed, bus);

    EXPECT_THAT(mDrivers[0].seen, ElementsAre(Pnp(IRP_MN_START_DEVICE), Pnp(IRP_MN_REMOVE_DEVICE)));
    EXPECT_EQ(host::DevNodeFailure(host::PdoDevNode(pdo)), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    Unplug(pdo);
    ReleasePdos();
}

TEST_F(PnpTest, DriverLoadedAfterTheDeviceArrivedIsGivenIt)
{
    PDEVICE_OBJECT pdo = Plug(Instrument(u"SN1"), host::Arrival::NoDriver);
    Load(0, u"tmcA", {kInstrumentId});
    EXPECT_THAT(mDrivers[0].added, ElementsAre(pdo));
    EXPECT_THAT(mDrivers[0].seen, ElementsAre(Pnp(IRP_MN_START_DEVICE), Pnp(IRP_MN_QUERY_CAPABILITIES)));
    Unplug(pdo);
    ReleasePdos();
}

TEST_F(PnpTest, BarePdoThatWasNeverPluggedIsLeftToTheTest)
{
    PDEVICE_OBJECT pdo = host::CreatePdo(Instrument(u"SN1"), std::make_shared<host::TestPdo>());
    Load(0, u"tmcA", {kInstrumentId});
    EXPECT_TRUE(mDrivers[0].added.empty());
    host::DeletePdo(pdo);
}

TEST_F(PnpTest, ReplugFindsTheSameDeviceNode)
{
    Load(0, u"tmcA", {kInstrumentId});
    PDEVICE_OBJECT first = Plug(Instrument(u"SN1"), host::Arrival::Started);
    host::DevNode* node = host::PdoDevNode(first);
    Unplug(first);
    PDEVICE_OBJECT second = Plug(Instrument(u"SN1"), host::Arrival::Started);
    EXPECT_EQ(host::PdoDevNode(second), node);
    EXPECT_EQ(mDrivers[0].added.size(), 2u);
    Unplug(second);
    ReleasePdos();
}

// A driver that leaves a request packet and an object reference behind.
PIRP gKeptIrp = nullptr;
PDEVICE_OBJECT gKeptDevice = nullptr;

NTSTATUS LeavesAPacketAndAReference(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    gKeptIrp = IoAllocateIrp(1, FALSE);
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &gKeptDevice);
    ObReferenceObject(gKeptDevice);
    IoDeleteDevice(gKeptDevice);
    return STATUS_SUCCESS;
}

// The sequences on a started stack: what reaches the function driver, in
// order and carrying STATUS_NOT_SUPPORTED, and the outcome reported.
struct SequenceCase {
    const char* name;
    host::PnpResult (*run)(PDEVICE_OBJECT pdo);
    UCHAR refusedMinor;  // 0xFF: the driver refuses nothing
    bool fileOpen;
    host::PnpOutcome outcome;
    std::vector<UCHAR> minors;
    bool removed;  // the stack got IRP_MN_REMOVE_DEVICE
};

class PnpSequenceTest : public PnpTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(PnpSequenceTest, RequestsInOrderAndOutcome)
{
    const SequenceCase& c = GetParam();
    Load(0, u"tmcA", {kInstrumentId});
    PDEVICE_OBJECT pdo = Plug(Instrument(u"SN1"), host::Arrival::Started);
    PFILE_OBJECT file = nullptr;
    if (c.fileOpen) {
        file = host::OpenFile(pdo);
        ASSERT_NE(file, nullptr);
    }
    mDrivers[0].seen.clear();
    mDrivers[0].refusedMinor = c.refusedMinor;

    const host::PnpResult result = c.run(pdo);

    EXPECT_EQ(result.outcome, c.outcome);
    std::vector<Seen> expected;
    for (UCHAR minor : c.minors) {
        expected.push_back(Pnp(minor));
    }
    EXPECT_EQ(mDrivers[0].seen, expected);
    EXPECT_EQ(host::IsRemoved(pdo), c.removed);
    EXPECT_EQ(host::DevNodePdo(host::PdoDevNode(pdo)), pdo) << "the device is still plugged";
    if (file != nullptr) {
        host::CloseFile(file);
    }
    mDrivers[0].refusedMinor = 0xFF;
    Unplug(pdo);
    ReleasePdos();
}

constexpr UCHAR kNone = 0xFF;

INSTANTIATE_TEST_SUITE_P(
    Sequences, PnpSequenceTest,
    ::testing::Values(SequenceCase{"Rebalance",
                                   host::Rebalance,
                                   kNone,
                                   false,
                                   host::PnpOutcome::Done,
                                   {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE},
                                   false},
                      SequenceCase{"RebalanceWithAFileOpen",
                                   host::Rebalance,
                                   kNone,
                                   true,
                                   host::PnpOutcome::Done,
                                   {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE},
                                   false},
                      SequenceCase{"RebalanceVetoed",
                                   host::Rebalance,
                                   IRP_MN_QUERY_STOP_DEVICE,
                                   false,
                                   host::PnpOutcome::Vetoed,
                                   {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
                                   false},
                      SequenceCase{
                          "RebalanceRestartFails",
                          host::Rebalance,
                          IRP_MN_START_DEVICE,
                          false,
                          host::PnpOutcome::StartFailed,
                          {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE},
                          false},
                      SequenceCase{"CancelledStop",
                                   host::CancelledStop,
                                   kNone,
                                   false,
                                   host::PnpOutcome::Done,
                                   {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
                                   false},
                      SequenceCase{"Disable",
                                   host::Disable,
                                   kNone,
                                   false,
                                   host::PnpOutcome::Done,
                                   {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE},
                                   true},
                      SequenceCase{"DisableWithAFileOpen",
                                   host::Disable,
                                   kNone,
                                   true,
                                   host::PnpOutcome::VetoedOutstandingOpen,
                                   {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
                                   false},
                      SequenceCase{"DisableVetoed",
                                   host::Disable,
                                   IRP_MN_QUERY_REMOVE_DEVICE,
                                   false,
                                   host::PnpOutcome::Vetoed,
                                   {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
                                   false},
                      SequenceCase{"CancelledDisable",
                                   host::CancelledDisable,
                                   kNone,
                                   false,
                                   host::PnpOutcome::Done,
                                   {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
                                   false}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

TEST_F(PnpTest, SequencesOnAStackThatIsNotStartedSendNothing)
{
    Load(0, u"tmcA", {kInstrumentId});
    PDEVICE_OBJECT pdo = Plug(Instrument(u"SN1"), host::Arrival::Started);
    ASSERT_EQ(host::Disable(pdo).outcome, host::PnpOutcome::Done);
    mDrivers[0].seen.clear();
    EXPECT_EQ(host::Rebalance(pdo).outcome, host::PnpOutcome::NotStarted);
    EXPECT_EQ(host::Disable(pdo).outcome, host::PnpOutcome::NotStarted);
    EXPECT_TRUE(mDrivers[0].seen.empty());
    // Enabled again: a new function device on the same PDO.
    EXPECT_EQ(host::Plug(pdo), host::Arrival::Started);
    EXPECT_THAT(mDrivers[0].added, ElementsAre(pdo, pdo));
    Unplug(pdo);
    ReleasePdos();
}

TEST_F(PnpTest, UnloadOfTheLastDriverReportsEveryPacketDeviceObjectAndReferenceLeft)
{
    PDRIVER_OBJECT leaky;
    ASSERT_EQ(host::LoadDriver({u"leaky", LeavesAPacketAndAReference, {}}, &leaky), STATUS_SUCCESS);
    std::vector<host::ViolationRecord> records;
    host::SetCaptureViolations(true);
    host::UnloadDriver(leaky);
    host::SetCaptureViolations(false);
    records = host::TakeCapturedViolations();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rule, "leak at unload");
    EXPECT_THAT(records[0].details, ::testing::HasSubstr("request packet"));
    EXPECT_THAT(records[0].details, ::testing::HasSubstr("deleted with 1 references outstanding"));

    IoFreeIrp(gKeptIrp);
    ObDereferenceObject(gKeptDevice);
    EXPECT_TRUE(host::LeakReport().empty()) << host::LeakReport();
}

}  // namespace
}  // namespace iotest
