// Synchronous forwarding to a lower driver, with and without a time limit.
// The lower driver is a test PDO whose internal device-control handler keeps
// the request as the test tells it.
#include "frame/forward_and_wait.h"
#include "frame_fixture.h"

namespace {

constexpr int64_t k100nsPerMs = 10000;

// The lower driver's side: completes a request after a delay of virtual time,
// never (until cancelled), or at once; a cancelled request is completed after
// cancelDelayMs more.
struct LowerDriver {
    enum class Mode { AtOnce, After, Never };
    Mode mode = Mode::AtOnce;
    LONGLONG delayMs = 0;
    LONGLONG cancelDelayMs = 0;
    NTSTATUS status = STATUS_SUCCESS;

    KTIMER timer;
    KDPC dpc;
    PIRP held = nullptr;
    int64_t completedAt = -1;

    LowerDriver()
    {
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, CompleteHeld, this);
    }

    void Complete(PIRP irp, NTSTATUS result)
    {
        completedAt = host::Now();
        irp->IoStatus.Status = result;
        irp->IoStatus.Information = 0;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
    }

    void CompleteLater(PIRP irp, LONGLONG ms)
    {
        held = irp;
        LARGE_INTEGER due;
        due.QuadPart = -ms * k100nsPerMs;
        KeSetTimer(&timer, due, &dpc);
    }

    static void CompleteHeld(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<LowerDriver*>(context);
        PIRP irp = self->held;
        self->held = nullptr;
        self->Complete(irp, irp->Cancel ? STATUS_CANCELLED : self->status);
    }

    static void Cancel(PDEVICE_OBJECT, PIRP irp)
    {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        LowerDriver* self = Current();
        self->CompleteLater(irp, self->cancelDelayMs);
    }

    NTSTATUS Handle(PIRP irp)
    {
        if (mode == Mode::AtOnce) {
            Complete(irp, status);
            return status;
        }
        IoMarkIrpPending(irp);
        if (mode == Mode::After) {
            CompleteLater(irp, delayMs);
        } else {
            IoSetCancelRoutine(irp, Cancel);
        }
        return STATUS_PENDING;
    }

    static LowerDriver*& Current()
    {
        static LowerDriver* current = nullptr;
        return current;
    }
};

// Timers expire on clock ticks, so each timed step may end up to one tick
// late; steps is how many timed waits lie between start and the event.
void ExpectAtVirtualTime(int64_t expected, int64_t actual, int steps)
{
    EXPECT_LE(expected, actual);
    EXPECT_LE(actual, expected + steps * int64_t(host::TickLength()));
}

class ForwardAndWaitTest : public FrameTest {
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        LowerDriver::Current() = &mLower;
        auto bus = std::make_shared<host::TestPdo>();
        bus->onInternalDeviceControl = [this](PDEVICE_OBJECT, PIRP irp) { return mLower.Handle(irp); };
        host::DevNodeDescription description;
        description.instancePath = u"USB\\VID_1234&PID_0001\\FORWARD0";
        mPdo = host::CreatePdo(description, bus);
    }
    void TearDown() override
    {
        KeCancelTimer(&mLower.timer);
        KeFlushQueuedDpcs();
        host::DeletePdo(mPdo);
        LowerDriver::Current() = nullptr;
        FrameTest::TearDown();
    }

    // A request of the driver's own, its next location prepared for the PDO.
    PIRP NewRequest()
    {
        PIRP irp = IoAllocateIrp(mPdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = 0x220003;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        return irp;
    }

    LowerDriver mLower;
};

TEST_F(ForwardAndWaitTest, LimitedWaitOnALowerDriverThatNeverCompletes)
{
    mLower.mode = LowerDriver::Mode::Never;
    mLower.cancelDelayMs = 30;
    PIRP irp = NewRequest();
    int64_t start = host::Now();
    EXPECT_EQ(STATUS_IO_TIMEOUT, ForwardAndWait(mPdo, irp, 500));
    // The request was cancelled at the limit and had come back before the call returned.
    ExpectAtVirtualTime(start + (500 + 30) * k100nsPerMs, mLower.completedAt, 2);
    EXPECT_EQ(mLower.completedAt, host::Now());
    EXPECT_EQ(STATUS_CANCELLED, irp->IoStatus.Status);
    IoFreeIrp(irp);
}

TEST_F(ForwardAndWaitTest, ReturnsTheLowerStatusOnceTheRequestIsBack)
{
    struct Case {
        const char* what;
        LowerDriver::Mode mode;
        LONGLONG delayMs;
        ULONG limitMs;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"completed at once, no limit", LowerDriver::Mode::AtOnce, 0, 0, STATUS_SUCCESS},
        {"completed at once with a failure", LowerDriver::Mode::AtOnce, 0, 500, STATUS_DEVICE_NOT_CONNECTED},
        {"no limit waits as long as the lower driver takes", LowerDriver::Mode::After, 7000, 0, STATUS_SUCCESS},
        {"completed within the limit", LowerDriver::Mode::After, 300, 500, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mLower.mode = c.mode;
        mLower.delayMs = c.delayMs;
        mLower.status = c.status;
        PIRP irp = NewRequest();
        int64_t start = host::Now();
        EXPECT_EQ(c.status, ForwardAndWait(mPdo, irp, c.limitMs));
        ExpectAtVirtualTime(start + c.delayMs * k100nsPerMs, host::Now(), c.delayMs == 0 ? 0 : 1);
        EXPECT_EQ(c.status, irp->IoStatus.Status);
        IoFreeIrp(irp);
    }
}

}  // namespace
