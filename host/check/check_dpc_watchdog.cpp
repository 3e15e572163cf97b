// The DPC watchdog, on the virtual clock only: a DPC, or a chain of DPCs
// that queue each other, that runs more than a set number of times while the
// clock stands still keeps its processor at DISPATCH_LEVEL for ever (on the
// platform, until its watchdog stops the machine). Each queued DPC carries
// its chain: how many runs led to it, and the time the chain began; a DPC
// queued outside a running DPC, or once the clock has moved, starts a new
// one. The count is judged in one place, as a run begins. Wall time plays no
// part, so sanitizer builds see the same verdicts.
//
// Guarded by the dispatcher lock: the chains of queued DPCs. Per thread: the
// chain of the DPC running on it.
#include "host/sched/sched.h"

namespace host {
namespace {

constexpr uint64_t kDefaultRunLimit = 100000;

struct Chain {
    uint64_t runs = 0;
    int64_t since = 0;
};

struct Watchdog {
    FlatMap<PKDPC, Chain> queued;
    std::atomic<uint64_t> limit{kDefaultRunLimit};
};

Watchdog& TheWatchdog()
{
    static auto* watchdog = new Watchdog;
    return *watchdog;
}

thread_local const DpcWatchdogRun* tRunning = nullptr;

}  // namespace

void NoteDpcQueuedLocked(PKDPC dpc)
{
    const int64_t now = Now();
    Chain chain{0, now};
    if (tRunning != nullptr && tRunning->since == now) {
        chain = {tRunning->runs, now};
    }
    Watchdog& watchdog = TheWatchdog();
    watchdog.queued.Put(dpc, chain);
}

void NoteDpcRemovedLocked(PKDPC dpc)
{
    Watchdog& watchdog = TheWatchdog();
    const auto it = watchdog.queued.find(dpc);
    if (it != watchdog.queued.end()) {
        watchdog.queued.Drop(it);
    }
}

DpcWatchdogRun::DpcWatchdogRun(PKDPC dpc, const void* routine) : outer(tRunning)
{
    Watchdog& watchdog = TheWatchdog();
    const int64_t now = Now();
    Chain chain{0, now};
    auto it = watchdog.queued.find(dpc);
    if (it != watchdog.queued.end()) {
        if (it->second.since == now) {
            chain = it->second;
        }
        watchdog.queued.Drop(it);
    }
    runs = chain.runs + 1;
    since = chain.since;
    tRunning = this;
    const uint64_t limit = watchdog.limit.load(std::memory_order_relaxed);
    if (GetClockMode() == ClockMode::Virtual && runs > limit) {
        Violation("DPC watchdog", routine,
                  "DPC %p has run %llu times, itself or through the DPCs that queued it, while the clock stood at "
                  "%lld (the limit is %llu)",
                  static_cast<void*>(dpc), static_cast<unsigned long long>(runs), static_cast<long long>(now),
                  static_cast<unsigned long long>(limit));
    }
}

DpcWatchdogRun::~DpcWatchdogRun()
{
    tRunning = outer;
}

void SetDpcWatchdogRuns(uint64_t runs)
{
    TheWatchdog().limit.store(runs != 0 ? runs : kDefaultRunLimit);
}

}  // namespace host
