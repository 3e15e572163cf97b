// The power manager's calls: PoRequestPowerIrp's request and its completion
// function, PoSetPowerState's record.
#include "tests/io/io_fixture.h"

namespace iotest {
namespace {

// Collects what PowerCompleted is handed. The starting values, 0xFF and STATUS_PENDING, show that
// no call came yet. It must outlive the request, whose completion writes through a pointer to it.
struct Requested {
    KEVENT done;
    PDEVICE_OBJECT device = nullptr;
    UCHAR minor = 0xFF;
    POWER_STATE state{};
    NTSTATUS status = STATUS_PENDING;
    Requested() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    void Wait() { KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr); }
};

// Copies the arguments first and sets the event last, because Wait returns as soon as the event is
// set and the test then reads the fields.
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
        // Keeps what arrived and completes it. The status and parameters are read, and
        // PoStartNextPowerIrp called, before Complete gives the packet up.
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
    // HIGH_LEVEL, like SystemPowerState above, differs from what the test expects, so the checks
    // cannot pass on the starting values.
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
        // Requested from the bottom device, yet the packet enters at the top of the stack;
        // PowerCompleted still gets the device named here, mBottom.
        const NTSTATUS status = PoRequestPowerIrp(mBottom, IRP_MN_SET_POWER, d3, PowerCompleted, &requested, nullptr);
        // Lowered before the wait, since a thread must not block at DISPATCH_LEVEL. The handler is
        // expected to run at PASSIVE_LEVEL even when the request was made at DISPATCH_LEVEL.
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
    // Cleared so that the second failure comes from the minor code: PoRequestPowerIrp does not
    // accept IRP_MN_POWER_SEQUENCE, its second argument.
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

}  // namespace
}  // namespace iotest
