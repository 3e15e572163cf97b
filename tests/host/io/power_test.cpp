// The power manager's calls: PoRequestPowerIrp's request and its completion
// function, PoSetPowerState's record; and the system's transitions (sleep,
// wake, shutdown) as the started stacks see them.
#include "tests/host/io/io_fixture.h"

#include <gmock/gmock.h>

#include <ostream>

namespace iotest {
namespace {

struct Requested {
    KEVENT done;
    PDEVICE_OBJECT device = nullptr;
    UCHAR minor = 0xFF;
    POWER_STATE state{};
    NTSTATUS status = STATUS_PENDING;
    Requested() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    void Wait() { KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr); }
};

VOID PowerCompleted(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK status)
{
    auto* requested = static_cast<Requested*>(context);
    requested->device = device;
    requested->minor = minor;
    requested->state = state;
    requested->status = status->Status;
    KeSetEvent(&requested->done, IO_NO_INCREMENT, FALSE);
}

class PowerTest : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        mBottom = NewDevice([this](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            mType = stack->Parameters.Power.Type;
            mState = stack->Parameters.Power.State;
            mIrql = KeGetCurrentIrql();
            mCarried = irp->IoStatus.Status;
            PoStartNextPowerIrp(irp);
            return Complete(irp, STATUS_SUCCESS);
        });
        mTop = NewDevice([](PDEVICE_OBJECT device, PIRP irp) { return PassDown(device, irp); }, mBottom);
    }

    PDEVICE_OBJECT mBottom = nullptr;
    PDEVICE_OBJECT mTop = nullptr;
    POWER_STATE_TYPE mType = SystemPowerState;
    POWER_STATE mState{};
    KIRQL mIrql = HIGH_LEVEL;
    NTSTATUS mCarried = 0;
};

TEST_F(PowerTest, RequestedDevicePowerGoesToTheTopAtPassiveLevelAndReportsItsStatus)
{
    for (KIRQL requestIrql : {KIRQL(PASSIVE_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
        SCOPED_TRACE(requestIrql);
        Requested requested;
        POWER_STATE d3;
        d3.DeviceState = PowerDeviceD3;
        KIRQL old;
        KeRaiseIrql(requestIrql, &old);
        const NTSTATUS status = PoRequestPowerIrp(mBottom, IRP_MN_SET_POWER, d3, PowerCompleted, &requested, nullptr);
        KeLowerIrql(old);
        EXPECT_EQ(status, STATUS_PENDING);
        requested.Wait();

        EXPECT_EQ(requested.status, STATUS_SUCCESS);
        EXPECT_EQ(requested.device, mBottom);
        EXPECT_EQ(requested.minor, IRP_MN_SET_POWER);
        EXPECT_EQ(requested.state.DeviceState, PowerDeviceD3);
        EXPECT_EQ(mType, DevicePowerState);
        EXPECT_EQ(mState.DeviceState, PowerDeviceD3);
        EXPECT_EQ(mIrql, PASSIVE_LEVEL);
        EXPECT_EQ(mCarried, STATUS_NOT_SUPPORTED);
    }
}

TEST_F(PowerTest, RequestFailsWithoutACallWhenPlannedOrForAnotherMinorCode)
{
    Requested requested;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    host::AddFault({.service = "PoRequestPowerIrp"});
    EXPECT_EQ(PoRequestPowerIrp(mTop, IRP_MN_SET_POWER, d0, PowerCompleted, &requested, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    host::ClearFaults();
    EXPECT_EQ(PoRequestPowerIrp(mTop, IRP_MN_POWER_SEQUENCE, d0, PowerCompleted, &requested, nullptr),
              STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(host::LiveIrpCount(), 0u);
    EXPECT_EQ(requested.status, STATUS_PENDING);  // never called
}

TEST_F(PowerTest, SetPowerStateReturnsThePreviousState)
{
    POWER_STATE d3, d0;
    d3.DeviceState = PowerDeviceD3;
    d0.DeviceState = PowerDeviceD0;
    PoSetPowerState(mTop, DevicePowerState, d0);
    EXPECT_EQ(PoSetPowerState(mTop, DevicePowerState, d3).DeviceState, PowerDeviceD0);
    EXPECT_EQ(host::RecordedPowerState(mTop, DevicePowerState).DeviceState, PowerDeviceD3);
}

// ---------------------------------------------------------------- system transitions
// A power request as a function device saw it, with the status it ended with there.
struct Seen {
    int device;  // 1, 2: in arrival order
    UCHAR minor;
    POWER_STATE_TYPE type;
    int state;  // SYSTEM_POWER_STATE or DEVICE_POWER_STATE
    NTSTATUS status;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* os)
{
    *os << "{device " << seen.device << (seen.minor == IRP_MN_SET_POWER ? ", set " : ", query ")
        << (seen.type == SystemPowerState ? "S" : "D") << seen.state - 1 << ", 0x" << std::hex << seen.status << "}";
}

Seen SystemSet(int device, SYSTEM_POWER_STATE state, NTSTATUS status = STATUS_SUCCESS)
{
    return {device, IRP_MN_SET_POWER, SystemPowerState, state, status};
}
Seen SystemQuery(int device, SYSTEM_POWER_STATE state, NTSTATUS status = STATUS_SUCCESS)
{
    return {device, IRP_MN_QUERY_POWER, SystemPowerState, state, status};
}
Seen DeviceSet(int device, DEVICE_POWER_STATE state, NTSTATUS status = STATUS_SUCCESS)
{
    return {device, IRP_MN_SET_POWER, DevicePowerState, state, status};
}
Seen DeviceQuery(int device, DEVICE_POWER_STATE state, NTSTATUS status = STATUS_SUCCESS)
{
    return {device, IRP_MN_QUERY_POWER, DevicePowerState, state, status};
}

// A function driver whose devices follow the system as function drivers do:
// a system request goes down first, then the device asks for a device
// request of the same kind for the mapped state (S0 to D0, any other to D3)
// and completes the system request with its status. The seen list is in
// the order the requests ended at the function devices.
struct Follower {
    KSPIN_LOCK lock = 0;
    std::vector<Seen> seen;
    int devices = 0;
    void Note(Seen seen)
    {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        this->seen.push_back(seen);
        KeReleaseSpinLock(&lock, irql);
    }
};
Follower* gFollower = nullptr;

struct FollowerDevice {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    int number;
    NTSTATUS queryRefusal = STATUS_SUCCESS;  // a failure: its system queries are refused with it
    NTSTATUS setFailure = STATUS_SUCCESS;    // a failure: its device set-power requests end with it
    bool holdSet = false;                    // its next device set-power is held until the test passes it on
    PIRP held = nullptr;                     // (DevicePowerPassed)
    KEVENT heldEvent;                        // set once a request is held
};

FollowerDevice* FollowerOf(PDEVICE_OBJECT device)
{
    return static_cast<FollowerDevice*>(device->DeviceExtension);
}

Seen SeenOf(FollowerDevice* device, PIO_STACK_LOCATION stack, NTSTATUS status)
{
    const POWER_STATE_TYPE type = stack->Parameters.Power.Type;
    const POWER_STATE state = stack->Parameters.Power.State;
    return {device->number, stack->MinorFunction, type,
            type == SystemPowerState ? int(state.SystemState) : int(state.DeviceState), status};
}

NTSTATUS EndPower(FollowerDevice* device, PIRP irp, NTSTATUS status)
{
    gFollower->Note(SeenOf(device, IoGetCurrentIrpStackLocation(irp), status));
    PoStartNextPowerIrp(irp);
    return Complete(irp, status);
}

VOID DeviceRequestDone(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK status)
{
    auto* systemIrp = static_cast<PIRP>(context);
    FollowerDevice* follower = FollowerOf(device);
    gFollower->Note(SeenOf(follower, IoGetCurrentIrpStackLocation(systemIrp), status->Status));
    PoStartNextPowerIrp(systemIrp);
    systemIrp->IoStatus.Status = status->Status;
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

NTSTATUS SystemPassed(PDEVICE_OBJECT device, PIRP irp, PVOID)
{
    FollowerDevice* follower = FollowerOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        gFollower->Note(SeenOf(follower, stack, irp->IoStatus.Status));
        PoStartNextPowerIrp(irp);
        return STATUS_SUCCESS;
    }
    const bool working = stack->Parameters.Power.State.SystemState == PowerSystemWorking;
    POWER_STATE mapped;
    mapped.DeviceState = working ? PowerDeviceD0 : PowerDeviceD3;
    const NTSTATUS status = PoRequestPowerIrp(device, stack->MinorFunction, mapped, DeviceRequestDone, irp, nullptr);
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Status = status;
        gFollower->Note(SeenOf(follower, stack, status));
        PoStartNextPowerIrp(irp);
        return STATUS_SUCCESS;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DevicePowerPassed(FollowerDevice* device, PIRP irp);

NTSTATUS FollowerPower(FollowerDevice* device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool query = stack->MinorFunction == IRP_MN_QUERY_POWER;
    if (stack->Parameters.Power.Type == SystemPowerState) {
        if (query && !NT_SUCCESS(device->queryRefusal)) {
            return EndPower(device, irp, device->queryRefusal);
        }
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SystemPassed, nullptr, TRUE, TRUE, TRUE);
        PoCallDriver(device->lower, irp);
        return STATUS_PENDING;
    }
    if (!query && !NT_SUCCESS(device->setFailure)) {
        return EndPower(device, irp, device->setFailure);
    }
    if (!query && device->holdSet) {
        device->holdSet = false;
        device->held = irp;
        IoMarkIrpPending(irp);
        KeSetEvent(&device->heldEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    }
    return DevicePowerPassed(device, irp);
}

// The device request goes down; a set-power takes effect first.
NTSTATUS DevicePowerPassed(FollowerDevice* device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        PoSetPowerState(device->self, DevicePowerState, stack->Parameters.Power.State);
    }
    gFollower->Note(SeenOf(device, stack, STATUS_SUCCESS));
    PoStartNextPowerIrp(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);  // not skipped: a held request's location is marked pending
    return PoCallDriver(device->lower, irp);
}

NTSTATUS FollowerDispatch(PDEVICE_OBJECT fdo, PIRP irp)
{
    FollowerDevice* device = FollowerOf(fdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_POWER) {
        switch (stack->MinorFunction) {
        case IRP_MN_SET_POWER:
        case IRP_MN_QUERY_POWER: return FollowerPower(device, irp);
        default:
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(device->lower, irp);
        }
    }
    PDEVICE_OBJECT lower = device->lower;
    const bool removal = stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE;
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(lower, irp);
    if (removal) {
        IoDetachDevice(lower);
        IoDeleteDevice(fdo);
    }
    return status;
}

NTSTATUS FollowerAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FollowerDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* device = static_cast<FollowerDevice*>(fdo->DeviceExtension);
    device->self = fdo;
    device->number = ++gFollower->devices;
    KeInitializeEvent(&device->heldEvent, NotificationEvent, FALSE);
    device->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS FollowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) {
        dispatch = FollowerDispatch;
    }
    driver->DriverExtension->AddDevice = FollowerAddDevice;
    return STATUS_SUCCESS;
}

constexpr char16_t kFollowerId[] = u"ZORV\\FOLLOWER";

class SystemPowerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gFollower = &mFollower;
        KeInitializeSpinLock(&mFollower.lock);
        ASSERT_EQ(host::LoadDriver({u"follower", FollowerEntry, {kFollowerId}}, &mDriver), STATUS_SUCCESS);
        for (const char16_t* serial : {u"1", u"2"}) {
            host::DevNodeDescription description;
            description.instancePath = std::u16string(kFollowerId) + u"\\" + serial;
            description.hardwareIds = {kFollowerId};
            host::Arrival arrival;
            mPdos.push_back(host::PlugDevice(description, std::make_shared<host::TestPdo>(), &arrival));
            ASSERT_EQ(arrival, host::Arrival::Started);
        }
    }

    void TearDown() override
    {
        host::ResetSystemPower();
        for (PDEVICE_OBJECT pdo : mPdos) {
            host::Unplug(pdo);
        }
        host::UnloadDriver(mDriver);
        EXPECT_EQ(host::LiveIrpCount(), 0u);
        gFollower = nullptr;
    }

    FollowerDevice* Device(int number) { return FollowerOf(mPdos[number - 1]->AttachedDevice); }

    std::vector<Seen> TakeSeen()
    {
        std::vector<Seen> seen = std::move(mFollower.seen);
        mFollower.seen.clear();
        return seen;
    }

    DEVICE_POWER_STATE DeviceState(int number)
    {
        return host::RecordedPowerState(Device(number)->self, DevicePowerState).DeviceState;
    }

    Follower mFollower;
    PDRIVER_OBJECT mDriver = nullptr;
    std::vector<PDEVICE_OBJECT> mPdos;
};

using ::testing::ElementsAre;

TEST_F(SystemPowerTest, SleepQueriesEveryStackThenSetsEachLastArrivedFirstAndWakeGoesTheOtherWay)
{
    host::PowerOutcome outcome = host::Suspend();
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(outcome.stack, nullptr);
    EXPECT_EQ(host::CurrentSystemPower(), host::SystemPower::Sleeping);
    EXPECT_THAT(TakeSeen(), ElementsAre(DeviceQuery(2, PowerDeviceD3), SystemQuery(2, PowerSystemSleeping3),
                                        DeviceQuery(1, PowerDeviceD3), SystemQuery(1, PowerSystemSleeping3),
                                        DeviceSet(2, PowerDeviceD3), SystemSet(2, PowerSystemSleeping3),
                                        DeviceSet(1, PowerDeviceD3), SystemSet(1, PowerSystemSleeping3)));
    EXPECT_EQ(DeviceState(1), PowerDeviceD3);
    EXPECT_EQ(DeviceState(2), PowerDeviceD3);

    outcome = host::Resume();
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(host::CurrentSystemPower(), host::SystemPower::Working);
    EXPECT_THAT(TakeSeen(), ElementsAre(DeviceSet(1, PowerDeviceD0), SystemSet(1, PowerSystemWorking),
                                        DeviceSet(2, PowerDeviceD0), SystemSet(2, PowerSystemWorking)));
    EXPECT_EQ(DeviceState(1), PowerDeviceD0);
    EXPECT_EQ(DeviceState(2), PowerDeviceD0);
}

TEST_F(SystemPowerTest, ARefusedQueryKeepsTheSystemWorkingAndTellsEveryStackAsked)
{
    const struct {
        int refusing;
        std::vector<Seen> seen;
    } cases[] = {
        {1,
         {DeviceQuery(2, PowerDeviceD3), SystemQuery(2, PowerSystemSleeping3),
          SystemQuery(1, PowerSystemSleeping3, STATUS_DEVICE_BUSY), DeviceSet(2, PowerDeviceD0),
          SystemSet(2, PowerSystemWorking), DeviceSet(1, PowerDeviceD0), SystemSet(1, PowerSystemWorking)}},
        // Asked first, it stops the asking: the other stack hears nothing.
        {2,
         {SystemQuery(2, PowerSystemSleeping3, STATUS_DEVICE_BUSY), DeviceSet(2, PowerDeviceD0),
          SystemSet(2, PowerSystemWorking)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "device " << c.refusing << " refuses");
        Device(c.refusing)->queryRefusal = STATUS_DEVICE_BUSY;
        host::PowerOutcome outcome = host::Suspend();
        EXPECT_EQ(outcome.status, STATUS_DEVICE_BUSY);
        EXPECT_EQ(outcome.stack, mPdos[c.refusing - 1]);
        EXPECT_EQ(host::CurrentSystemPower(), host::SystemPower::Working);
        EXPECT_EQ(TakeSeen(), c.seen);
        EXPECT_EQ(host::Resume().status, STATUS_INVALID_DEVICE_STATE) << "not asleep";
        EXPECT_THAT(TakeSeen(), ElementsAre());
        Device(c.refusing)->queryRefusal = STATUS_SUCCESS;
    }
    EXPECT_EQ(host::Suspend().status, STATUS_SUCCESS);
    EXPECT_EQ(host::Resume().status, STATUS_SUCCESS);
}

TEST_F(SystemPowerTest, AFailedSetPowerIsReportedAndTheTransitionGoesOn)
{
    const struct {
        const char* name;
        std::function<void()> plan;
        NTSTATUS status;
        std::vector<Seen> sets;
    } cases[] = {
        {"the device request fails",
         [this] { Device(2)->setFailure = STATUS_UNSUCCESSFUL; },
         STATUS_UNSUCCESSFUL,
         {DeviceSet(2, PowerDeviceD3, STATUS_UNSUCCESSFUL), SystemSet(2, PowerSystemSleeping3, STATUS_UNSUCCESSFUL),
          DeviceSet(1, PowerDeviceD3), SystemSet(1, PowerSystemSleeping3)}},
        // The two queries ask for a device request each; the third call is device 2's set-power.
        {"PoRequestPowerIrp fails",
         [] { host::AddFault({.service = "PoRequestPowerIrp", .nth = 3}); },
         STATUS_INSUFFICIENT_RESOURCES,
         {SystemSet(2, PowerSystemSleeping3, STATUS_INSUFFICIENT_RESOURCES), DeviceSet(1, PowerDeviceD3),
          SystemSet(1, PowerSystemSleeping3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plan();
        const host::PowerOutcome outcome = host::Suspend();
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.stack, mPdos[1]);
        EXPECT_EQ(host::CurrentSystemPower(), host::SystemPower::Sleeping);
        std::vector<Seen> seen = TakeSeen();
        ASSERT_EQ(seen.size(), 4 + c.sets.size());
        EXPECT_EQ(std::vector<Seen>(seen.begin() + 4, seen.end()), c.sets) << "after the four of the queries";

        host::ClearFaults();
        Device(2)->setFailure = STATUS_SUCCESS;
        EXPECT_EQ(host::Resume().status, STATUS_SUCCESS);
        TakeSeen();
    }
}

// A transition holds no lock PnP needs: a device can leave while a stack
// takes its time with a set-power, and is sent nothing once it has left.
TEST_F(SystemPowerTest, ADeviceLeavesDuringATransitionAndGetsNothingMore)
{
    FollowerDevice* staying = Device(2);
    staying->holdSet = true;
    host::PowerOutcome outcome;
    TestThread sleeper([&] { outcome = host::Suspend(); });
    KeWaitForSingleObject(&staying->heldEvent, Executive, KernelMode, FALSE, nullptr);
    TakeSeen();  // the queries

    PDEVICE_OBJECT leaving = mPdos[0];
    mPdos.erase(mPdos.begin());
    TestThread unplug([leaving] { host::Unplug(leaving); });
    Sleep(50);
    EXPECT_TRUE(unplug.Ended()) << "the removal must not wait for the transition";

    DevicePowerPassed(staying, std::exchange(staying->held, nullptr));
    sleeper.Join();
    unplug.Join();
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_THAT(TakeSeen(), ElementsAre(DeviceSet(2, PowerDeviceD3), SystemSet(2, PowerSystemSleeping3)));
    EXPECT_EQ(host::Resume().status, STATUS_SUCCESS);
    EXPECT_THAT(TakeSeen(), ElementsAre(DeviceSet(2, PowerDeviceD0), SystemSet(2, PowerSystemWorking)));
}

TEST_F(SystemPowerTest, ShutdownSetsS5WithoutAQueryAndIsOneWay)
{
    host::PowerOutcome outcome = host::Shutdown();
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(host::CurrentSystemPower(), host::SystemPower::Off);
    EXPECT_THAT(TakeSeen(), ElementsAre(DeviceSet(2, PowerDeviceD3), SystemSet(2, PowerSystemShutdown),
                                        DeviceSet(1, PowerDeviceD3), SystemSet(1, PowerSystemShutdown)));
    EXPECT_EQ(host::Resume().status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(host::Suspend().status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(host::Shutdown().status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_THAT(TakeSeen(), ElementsAre());
}

}  // namespace
}  // namespace iotest
