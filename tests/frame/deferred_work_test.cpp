// Deferred work: one call at a time on a worker thread, and a wait that
// returns only once no run is queued or running.
#include "frame/deferred_work.h"
#include "frame_fixture.h"

#include <mutex>
#include <vector>

namespace {

constexpr LONGLONG k100nsPerMs = 10000;

void SettleMs(LONGLONG ms)
{
    // The virtual clock moves only once every host thread is blocked, so
    // after this every runnable worker has taken what it can.
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * k100nsPerMs;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Work items that hold every worker thread until released, so that what is
// queued after them waits its turn.
class WorkerBlockade {
public:
    explicit WorkerBlockade(PDEVICE_OBJECT device) : mDevice(device)
    {
        KeInitializeEvent(&mRelease, NotificationEvent, FALSE);
        // Add holders until one finds no free worker: that one is still queued.
        for (;;) {
            auto* holder = new Holder{this, IoAllocateWorkItem(device), {}};
            KeInitializeEvent(&holder->entered, NotificationEvent, FALSE);
            mHolders.push_back(holder);
            IoQueueWorkItem(holder->item, Hold, DelayedWorkQueue, holder);
            SettleMs(1);
            if (KeReadStateEvent(&holder->entered) == 0) {
                break;
            }
        }
    }
    void Release()
    {
        KeSetEvent(&mRelease, IO_NO_INCREMENT, FALSE);
        for (Holder* holder : mHolders) {
            KeWaitForSingleObject(&holder->entered, Executive, KernelMode, FALSE, nullptr);
        }
        SettleMs(1);
        for (Holder* holder : mHolders) {
            IoFreeWorkItem(holder->item);
            delete holder;
        }
        mHolders.clear();
    }
    ~WorkerBlockade()
    {
        if (!mHolders.empty()) {
            Release();
        }
    }

private:
    struct Holder {
        WorkerBlockade* owner;
        PIO_WORKITEM item;
        KEVENT entered;
    };
    static void Hold(PDEVICE_OBJECT, PVOID context)
    {
        auto* holder = static_cast<Holder*>(context);
        KeSetEvent(&holder->entered, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&holder->owner->mRelease, Executive, KernelMode, FALSE, nullptr);
    }

    PDEVICE_OBJECT mDevice;
    KEVENT mRelease;
    std::vector<Holder*> mHolders;
};

struct Calls {
    struct Call {
        PDEVICE_OBJECT device;
        PVOID arg1;
        PVOID arg2;
    };
    std::mutex lock;  // guards calls and the setting of inside
    std::vector<Call> calls;
    KEVENT inside;  // set at each call
    KEVENT leave;
    std::atomic<bool> block{false};

    Calls()
    {
        KeInitializeEvent(&inside, NotificationEvent, FALSE);
        KeInitializeEvent(&leave, NotificationEvent, FALSE);
    }
    void WaitForCalls(size_t count)
    {
        for (;;) {
            KeWaitForSingleObject(&inside, Executive, KernelMode, FALSE, nullptr);
            std::lock_guard guard(lock);
            if (calls.size() >= count) {
                return;
            }
            KeClearEvent(&inside);
        }
    }
    static Calls* current;
    static void Routine(PDEVICE_OBJECT device, PVOID arg1, PVOID arg2)
    {
        {
            std::lock_guard guard(current->lock);
            current->calls.push_back({device, arg1, arg2});
        }
        // Outside the test's own lock: in the serial mode another thread may
        // get the turn at a host call, and must not find that lock taken.
        KeSetEvent(&current->inside, IO_NO_INCREMENT, FALSE);
        if (current->block) {
            KeWaitForSingleObject(&current->leave, Executive, KernelMode, FALSE, nullptr);
        }
    }
};
Calls* Calls::current = nullptr;

class DeferredWorkTest : public FrameTest {
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        mDevice = AttachTestDevice();
        mWork.Initialize();
        Calls::current = &mCalls;
    }
    void TearDown() override
    {
        mWork.CancelAndWait();
        Calls::current = nullptr;
        DestroyTestDevice(mDevice);
        FrameTest::TearDown();
    }
    PVOID Arg(int n) { return reinterpret_cast<PVOID>(static_cast<uintptr_t>(n)); }

    TestDevice* mDevice = nullptr;
    DeferredWork mWork{};
    Calls mCalls;
};

TEST_F(DeferredWorkTest, QueuedTwiceBeforeItRunsCallsOnceWithTheSecondArguments)
{
    PDEVICE_OBJECT device = mDevice->mDeviceObject;
    {
        WorkerBlockade blockade(device);
        EXPECT_TRUE(mWork.Queue(device, Calls::Routine, Arg(1), Arg(2)));
        EXPECT_TRUE(mWork.Queue(device, Calls::Routine, Arg(3), Arg(4)));
        EXPECT_EQ(1, mWork.mOutstanding);
        EXPECT_EQ(0, KeReadStateEvent(&mWork.mIdle));
    }
    mWork.CancelAndWait();
    ASSERT_EQ(1u, mCalls.calls.size());
    EXPECT_EQ(device, mCalls.calls[0].device);
    EXPECT_EQ(Arg(3), mCalls.calls[0].arg1);
    EXPECT_EQ(Arg(4), mCalls.calls[0].arg2);
}

TEST_F(DeferredWorkTest, CancelAndWaitRightAfterQueueRunsNothingAndWaitsForTheRun)
{
    PDEVICE_OBJECT device = mDevice->mDeviceObject;
    WorkerBlockade blockade(device);
    EXPECT_TRUE(mWork.Queue(device, Calls::Routine, Arg(1), Arg(2)));
    bool returned = false;
    PKTHREAD waiter = host::StartThread(host::ThreadKind::User, "cancel and wait", [&] {
        mWork.CancelAndWait();
        returned = true;
    });
    SettleMs(5000);  // more than one of its bounded waits
    EXPECT_FALSE(returned) << "returned while the run was still queued";
    blockade.Release();
    host::JoinThread(waiter);
    EXPECT_TRUE(returned);
    EXPECT_TRUE(mCalls.calls.empty());
    EXPECT_EQ(0, mWork.mOutstanding);
    EXPECT_EQ(nullptr, mWork.mWorkItem);
}

// A Queue while the routine runs makes a second run with a work item of its
// own; the count covers both until each has finished.
TEST_F(DeferredWorkTest, QueueWhileRunningMakesASecondRun)
{
    PDEVICE_OBJECT device = mDevice->mDeviceObject;
    mCalls.block = true;
    EXPECT_TRUE(mWork.Queue(device, Calls::Routine, Arg(1), nullptr));
    mCalls.WaitForCalls(1);
    EXPECT_TRUE(mWork.Queue(device, Calls::Routine, Arg(2), nullptr));
    EXPECT_EQ(2, mWork.mOutstanding);
    KeSetEvent(&mCalls.leave, IO_NO_INCREMENT, FALSE);
    mCalls.WaitForCalls(2);
    mWork.CancelAndWait();
    ASSERT_EQ(2u, mCalls.calls.size());
    EXPECT_EQ(Arg(2), mCalls.calls[1].arg1);
    EXPECT_EQ(0, mWork.mOutstanding);
    EXPECT_NE(0, KeReadStateEvent(&mWork.mIdle));
}

// What the run queued second finds when it starts: its own run is
// outstanding, so the idle event must be clear.
struct IdleSeen {
    static void Routine(PDEVICE_OBJECT, PVOID arg1, PVOID)
    {
        auto* work = static_cast<DeferredWork*>(arg1);
        idleState = KeReadStateEvent(&work->mIdle);
        outstanding = work->mOutstanding;
        KeSetEvent(&ran, IO_NO_INCREMENT, FALSE);
    }
    static inline LONG idleState = -1;
    static inline LONG outstanding = -1;
    static inline KEVENT ran;
};

// A Queue that comes between a run's last decrement and its set of the idle
// event: the run's late set must not mark the new work idle. Forced with the
// serial scheduler's preemption at that set.
TEST_F(DeferredWorkTest, QueueBetweenTheLastDecrementAndTheIdleSetLeavesTheNewWorkBusy)
{
    if (host::GetScheduling() != host::Scheduling::Serial) {
        GTEST_SKIP() << "needs the serial mode (ZORV_SCHED=serial) to force the preemption";
    }
    PDEVICE_OBJECT device = mDevice->mDeviceObject;
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    PKTHREAD queuer = host::StartThread(host::ThreadKind::User, "queuer", [&] {
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        EXPECT_TRUE(mWork.Queue(device, IdleSeen::Routine, &mWork, nullptr));
    });
    host::PreemptAt(&mWork.mIdle, queuer);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    IdleSeen::idleState = IdleSeen::outstanding = -1;
    KeInitializeEvent(&IdleSeen::ran, NotificationEvent, FALSE);
    EXPECT_TRUE(mWork.Queue(device, Calls::Routine, Arg(1), nullptr));
    host::JoinThread(queuer);
    LARGE_INTEGER limit{.QuadPart = -1000 * k100nsPerMs};
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&IdleSeen::ran, Executive, KernelMode, FALSE, &limit));
    EXPECT_FALSE(host::PreemptionPending()) << "the run never reached its idle set";
    EXPECT_EQ(1, IdleSeen::outstanding);
    EXPECT_EQ(0, IdleSeen::idleState) << "the first run's late set marked the second run idle";
}

TEST_F(DeferredWorkTest, NoWorkItemMeansNothingQueued)
{
    host::AddFault({.service = "IoAllocateWorkItem"});
    EXPECT_FALSE(mWork.Queue(mDevice->mDeviceObject, Calls::Routine, Arg(1), Arg(2)));
    host::ClearFaults();
    EXPECT_EQ(nullptr, mWork.mRoutine);
    EXPECT_EQ(0, mWork.mOutstanding);
    mWork.CancelAndWait();  // idle: returns at once
    EXPECT_TRUE(mCalls.calls.empty());
}

}  // namespace
