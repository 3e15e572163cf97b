// Cancellation: IoCancelIrp's handshake with the cancel routine, and cancel
// racing completion.
#include "tests/host/io/io_fixture.h"

#include <atomic>
#include <utility>

namespace iotest {
namespace {

using CancelTest = IoTest;

// A device that parks one request with a cancel routine, as a queue does.
struct Parking {
    KSPIN_LOCK lock;  // guards parked
    PIRP parked = nullptr;
    std::atomic<int> completions{0};
    std::atomic<int> cancelRoutineCalls{0};
    KIRQL cancelIrqlSeen = HIGH_LEVEL;
    bool cancelFlagSeen = false;

    Parking() { KeInitializeSpinLock(&lock); }

    void CompleteOnce(PIRP irp, NTSTATUS status)
    {
        completions++;
        Complete(irp, status);
    }

    // Takes the parked request if its cancel routine can still be taken back.
    PIRP Unpark()
    {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        PIRP irp = parked;
        parked = nullptr;
        KeReleaseSpinLock(&lock, irql);
        if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) == nullptr) {
            return nullptr;  // its cancel routine has it
        }
        return irp;
    }
};

Parking* gParking = nullptr;

VOID CancelParked(PDEVICE_OBJECT, PIRP irp)
{
    gParking->cancelIrqlSeen = KeGetCurrentIrql();
    gParking->cancelFlagSeen = __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE);
    gParking->cancelRoutineCalls++;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&gParking->lock, &irql);
    if (gParking->parked == irp) {
        gParking->parked = nullptr;
    }
    KeReleaseSpinLock(&gParking->lock, irql);
    gParking->CompleteOnce(irp, STATUS_CANCELLED);
}

class CancelFixture : public CancelTest {
protected:
    void SetUp() override
    {
        CancelTest::SetUp();
        gParking = &mParking;
        mDevice = NewDevice([this](PDEVICE_OBJECT, PIRP irp) { return Park(irp); });
    }
    void TearDown() override
    {
        gParking = nullptr;
        CancelTest::TearDown();
    }

    NTSTATUS Park(PIRP irp)
    {
        IoMarkIrpPending(irp);
        KIRQL irql;
        KeAcquireSpinLock(&mParking.lock, &irql);
        mParking.parked = irp;
        if (mWithCancelRoutine) {
            IoSetCancelRoutine(irp, CancelParked);
        }
        KeReleaseSpinLock(&mParking.lock, irql);
        return STATUS_PENDING;
    }

    Parking mParking;
    PDEVICE_OBJECT mDevice = nullptr;
    bool mWithCancelRoutine = true;
};

TEST_F(CancelFixture, CancelCallsTheRoutineItTookAtTheCancelIrql)
{
    auto request = host::StartRequest(mDevice, {.major = IRP_MJ_READ});
    EXPECT_TRUE(request->Cancel());
    EXPECT_EQ(request->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(mParking.cancelRoutineCalls, 1);
    EXPECT_EQ(mParking.cancelIrqlSeen, DISPATCH_LEVEL);  // holding the cancel spin lock
    EXPECT_TRUE(mParking.cancelFlagSeen);
    EXPECT_EQ(request->Irp()->CancelRoutine, nullptr);
}

TEST_F(CancelFixture, CancelWithoutARoutineOnlySetsTheFlag)
{
    mWithCancelRoutine = false;
    auto request = host::StartRequest(mDevice, {.major = IRP_MJ_READ});
    EXPECT_FALSE(request->Cancel());
    EXPECT_TRUE(request->Irp()->Cancel);
    EXPECT_FALSE(request->Done());
    mParking.CompleteOnce(std::exchange(mParking.parked, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(request->Wait().status, STATUS_SUCCESS);
}

TEST_F(CancelFixture, CancelAfterTheDriverTookItsRoutineBackCallsNothing)
{
    auto request = host::StartRequest(mDevice, {.major = IRP_MJ_READ});
    PIRP irp = mParking.Unpark();
    ASSERT_NE(irp, nullptr);
    EXPECT_FALSE(request->Cancel());
    mParking.CompleteOnce(irp, STATUS_SUCCESS);
    EXPECT_EQ(request->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(mParking.cancelRoutineCalls, 0);
}

// A DPC completes the parked request while the test's thread cancels it:
// whoever takes the cancel routine completes it, the other leaves it alone.
VOID CompleteParkedDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* parking = static_cast<Parking*>(context);
    if (PIRP irp = parking->Unpark()) {
        parking->CompleteOnce(irp, STATUS_SUCCESS);
    }
}

TEST_F(CancelFixture, CancelRacingCompletionCompletesEachRequestExactlyOnce)
{
    constexpr int kIterations = 2000;
    KDPC dpc;
    KeInitializeDpc(&dpc, CompleteParkedDpc, &mParking);
    int cancelled = 0;
    int succeeded = 0;
    for (int i = 0; i < kIterations; i++) {
        auto request = host::StartRequest(mDevice, {.major = IRP_MJ_READ});
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        // A varying head start for the DPC thread, so either side wins some rounds.
        for (int spin = 0; spin < (i % 64) * 200; spin++) {
            __asm__ volatile("");
        }
        request->Cancel();
        const NTSTATUS status = request->Wait().status;
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
        (status == STATUS_CANCELLED ? cancelled : succeeded)++;
        KeFlushQueuedDpcs();  // the DPC of this round has run before the next request is parked
        ASSERT_EQ(mParking.completions, i + 1);
    }
    EXPECT_EQ(cancelled + succeeded, kIterations);
    EXPECT_EQ(mParking.cancelRoutineCalls, cancelled);
}

}  // namespace
}  // namespace iotest
