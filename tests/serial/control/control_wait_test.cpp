// A wait refused for an empty mask while the mask change that ended the wait
// before it is still finishing on another thread: the refusal is complete
// when WaitCommEvent returns, so nothing writes into its OVERLAPPED later.
#include "tests/serial/control/control_fixture.h"

#include "host/core/host.h"

#include <memory>
#include <vector>

namespace controltest {
namespace {

using WaitTest = ControlTest;

constexpr unsigned kSeeds = 200;

struct TwoWaits {
    HANDLE port = nullptr;
    HANDLE firstPending = nullptr;
    OVERLAPPED first{};
    OVERLAPPED refused{};
    DWORD events = 0;
    BOOL refusedReturned = TRUE;
    ULONG_PTR refusedStatusAtReturn = 0;
};

// Waits until the mask change ends the first wait, then waits again at once.
DWORD WaitTwice(LPVOID context)
{
    auto* waits = static_cast<TwoWaits*>(context);
    DWORD bytes = 0;
    const bool pending =
        !WaitCommEvent(waits->port, &waits->events, &waits->first) && GetLastError() == ERROR_IO_PENDING;
    SetEvent(waits->firstPending);
    if (pending) {
        (void)GetOverlappedResult(waits->port, &waits->first, &bytes, TRUE);
    }
    waits->refusedReturned = WaitCommEvent(waits->port, &waits->events, &waits->refused);
    waits->refusedStatusAtReturn = waits->refused.Internal;
    return 0;
}

TEST_F(WaitTest, AWaitRefusedForAnEmptyMaskIsCompleteWhenItReturns)
{
    if (host::GetScheduling() != host::Scheduling::Serial) {
        GTEST_SKIP() << "needs the serial mode (ZORV_SCHED=serial) to explore the interleavings";
    }
    // Kept to the end: a refusal completed late writes into its OVERLAPPED.
    std::vector<std::unique_ptr<TwoWaits>> runs;
    const host::Exploration found = host::ExploreSeeds(1, kSeeds, [&] {
        TwoWaits& waits = *runs.emplace_back(std::make_unique<TwoWaits>());
        waits.port = mHandle;
        waits.firstPending = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        waits.first.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        waits.refused.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const bool armed = SetCommMask(mHandle, EV_RXCHAR);
        HANDLE thread = CreateThread(nullptr, 0, WaitTwice, &waits, 0, nullptr);
        WaitForSingleObject(waits.firstPending, INFINITE);
        const bool cleared = SetCommMask(mHandle, 0);
        WaitForSingleObject(thread, INFINITE);
        for (HANDLE handle : {thread, waits.firstPending, waits.first.hEvent, waits.refused.hEvent}) {
            CloseHandle(handle);
        }
        return armed && cleared && !waits.refusedReturned &&
               static_cast<NTSTATUS>(waits.refusedStatusAtReturn) == STATUS_INVALID_PARAMETER;
    });
    EXPECT_FALSE(found.failingSeed.has_value())
        << "ZORV_SEED=" << *found.failingSeed << " after " << found.runs << " runs";
}

}  // namespace
}  // namespace controltest
