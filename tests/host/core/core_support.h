// Small helpers of the host core's tests.
#pragma once

#include "host/core/host.h"

#include <gtest/gtest.h>

constexpr int64_t kHundredNsPerMs = 10000;

inline LARGE_INTEGER RelativeMs(double ms)
{
    LARGE_INTEGER time;
    time.QuadPart = -int64_t(ms * kHundredNsPerMs);
    return time;
}

inline LARGE_INTEGER ZeroTimeout()
{
    LARGE_INTEGER time;
    time.QuadPart = 0;
    return time;
}

inline void SleepMs(double ms)
{
    LARGE_INTEGER interval = RelativeMs(ms);
    ASSERT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
}

// When a wait of `duration` starting at `start` (on a tick boundary) ends.
inline int64_t ExpiryAt(int64_t start, int64_t duration)
{
    const int64_t tick = host::TickLength();
    return start + (duration + tick - 1) / tick * tick;
}

inline NTSTATUS WaitMs(PVOID object, double ms)
{
    LARGE_INTEGER timeout = RelativeMs(ms);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

inline NTSTATUS WaitForever(PVOID object)
{
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
}

// Runs body at DISPATCH_LEVEL on the calling thread.
template <class Body>
void AtDispatch(Body body)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    body();
    KeLowerIrql(old);
}

#include <atomic>
#include <chrono>
#include <thread>

// Where the DPCs a test queues run, for the time of the scope.
class PlacementScope {
public:
    explicit PlacementScope(host::DpcPlacement placement) : mBefore(host::GetDpcPlacement())
    {
        host::SetDpcPlacement(placement);
    }
    ~PlacementScope() { host::SetDpcPlacement(mBefore); }
    PlacementScope(const PlacementScope&) = delete;
    PlacementScope& operator=(const PlacementScope&) = delete;

private:
    host::DpcPlacement mBefore;
};

// Occupies every DPC thread with a DPC that spins until Release, so that a
// test can see DPCs while they are queued. The clock cannot advance while
// they spin (they are runnable).
class DpcBlockers {
public:
    static constexpr int kDpcThreads = 2;  // the test main's default

    DpcBlockers() : mPlacement(host::DpcPlacement::Other)
    {
        for (KDPC& dpc : mDpcs) {
            KeInitializeDpc(&dpc, Spin, this);
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
        }
        WaitFor([this] { return mStarted == kDpcThreads; });
    }
    ~DpcBlockers() { Release(); }

    void Release()
    {
        mHold = false;
        WaitFor([this] { return mFinished == kDpcThreads; });
    }

    // Yields until done() holds; a safety bound keeps a broken host from
    // hanging the suite (not a timing assertion).
    template <class Done>
    static void WaitFor(Done done)
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) {
                ADD_FAILURE() << "gave up waiting";
                return;
            }
            host::Yield();  // the serial mode's turn, for the thread polled for
            std::this_thread::yield();
        }
    }

private:
    static void Spin(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<DpcBlockers*>(context);
        self->mStarted++;
        WaitFor([self] { return !self->mHold; });
        self->mFinished++;
    }

    PlacementScope mPlacement;  // the blockers and what the test queues go to the DPC threads
    KDPC mDpcs[kDpcThreads];
    std::atomic<int> mStarted{0};
    std::atomic<int> mFinished{0};
    std::atomic<bool> mHold{true};
};
