// The serial mode of the scheduler: one host thread runs at a time, so that
// a seed replays its interleaving. The thread with the turn keeps it until
// it reaches a switch point (a host call where the platform could switch),
// blocks, spins on a spin lock another thread holds, or ends; there the
// policy chooses the next thread among those that can run: not blocked, and
// not spinning on a lock still held. A spinning thread thus yields to the
// holder instead of spinning for ever. The virtual clock advances, as in the
// threads mode, only when no host thread is runnable.
//
// The turn's state machine (one owner, changed only by HandTurnLocked):
//   nobody  -> T     the first thread registered (the adopted main thread)
//   T       -> U     at a switch point, block, spin or end of T, U chosen
//   T       -> U     T resets the schedule while U can run (SettleLocked)
//   T       -> T     the policy chose T again
// A forced preemption (PreemptAt) goes parked -> favoured at its point and
// favoured -> none when the favoured thread cannot run, the thread it
// preempted then having the turn first.
// Every thread sleeps on its own turn word while another has the turn.
#include "host/sched/sched.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>

namespace host {
namespace {

// Switch points a thread may pass in a row under the priorities policy
// before it is lowered as at a change point: a thread that polls without
// blocking must not keep the turn for ever.
constexpr uint64_t kMaxStreak = 5000;
// Clock advances in a row that free no spinner before the host calls it a
// deadlock.
constexpr int kMaxStuckAdvances = 100000;
// Priorities given at registration lie above this, lowered ones below.
constexpr uint64_t kLoweredCeiling = uint64_t(1) << 40;
// Turns the other threads may take while a reset settles them: a thread
// that polls without ever blocking must not hold the reset for ever.
constexpr uint64_t kMaxSettleTurns = 100000;

struct SerialState {
    // Guarded by the dispatcher lock.
    HostThread* turn = nullptr;
    ScheduleOptions options;
    ScheduleOptions pending;  // what the next ResetSchedule takes
    uint64_t seed = 1;
    std::mt19937_64 generator{1};
    uint64_t steps = 0;
    std::set<uint64_t> changeAt;                // steps at which the running thread is lowered
    uint64_t nextLowered = kLoweredCeiling;     // counts down
    std::map<std::string, uint64_t> namesSeen;  // per name since the reset, for priorities
    // PreemptAt: the parked thread and its point; then the favoured thread
    // and the one it preempted.
    const void* preemptAt = nullptr;
    HostThread* parked = nullptr;
    HostThread* favoured = nullptr;
    HostThread* resumeTo = nullptr;
    // SettleLocked: the resetting thread, while the others run until they
    // block, and the turns they took meanwhile.
    HostThread* settler = nullptr;
    uint64_t settleTurns = 0;
};

SerialState& State()
{
    static auto* state = new SerialState;
    return *state;
}

uint64_t Mix(uint64_t value)
{
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

uint64_t HashName(const std::string& name)
{
    uint64_t hash = 1469598103934665603ULL;
    for (char c : name) {
        hash = (hash ^ uint8_t(c)) * 1099511628211ULL;
    }
    return hash;
}

// A thread's priority comes from the seed, its name and how many threads of
// that name came before it since the reset: a thread started lazily elsewhere
// does not move every other thread's priority.
void AssignPriorityLocked(HostThread* thread)
{
    SerialState& s = State();
    const uint64_t occurrence = s.namesSeen[thread->name]++;
    thread->priority = kLoweredCeiling + Mix(s.seed ^ Mix(HashName(thread->name) + occurrence)) % (UINT64_MAX / 2);
    thread->streak = 0;
}

void LowerLocked(HostThread* thread)
{
    SerialState& s = State();
    thread->priority = s.nextLowered > 1 ? --s.nextLowered : 1;
    thread->streak = 0;
}

bool CanRunLocked(const HostThread* thread)
{
    if (thread->blocked || thread->ended) {
        return false;
    }
    return thread->spinningOn == nullptr || __atomic_load_n(thread->spinningOn, __ATOMIC_RELAXED) == 0;
}

// A forced preemption's choice, if one is under way.
HostThread* PreemptionChoiceLocked(HostThread* self, const void* object)
{
    SerialState& s = State();
    if (s.parked != nullptr && object != nullptr && object == s.preemptAt && self != nullptr && self != s.parked &&
        CanRunLocked(self)) {
        s.favoured = s.parked;
        s.resumeTo = self;
        s.parked = nullptr;
        s.preemptAt = nullptr;
    }
    if (s.favoured != nullptr) {
        if (CanRunLocked(s.favoured)) {
            return s.favoured;
        }
        s.favoured = nullptr;
    }
    if (s.resumeTo != nullptr) {
        HostThread* back = s.resumeTo;
        s.resumeTo = nullptr;
        if (CanRunLocked(back)) {
            return back;
        }
    }
    return nullptr;
}

// While a reset settles the threads: the first thread that can run in
// registration order other than the settler (one yielding after the
// others), the settler once none is left or the turns ran out.
HostThread* SettleChoiceLocked(HostThread* self, bool yielding)
{
    SerialState& s = State();
    if (++s.settleTurns > kMaxSettleTurns) {
        return s.settler;
    }
    HostThread* yielder = nullptr;
    for (HostThread* thread : ThreadListLocked()) {
        if (thread == s.settler || !CanRunLocked(thread)) {
            continue;
        }
        if (yielding && thread == self) {
            yielder = thread;
            continue;
        }
        return thread;
    }
    return yielder != nullptr ? yielder : s.settler;
}

// One step of the policy: the thread that runs next. self is the thread
// giving up the turn (null when it ended); yielding puts it last; object is
// what the switch point concerns.
HostThread* ChooseLocked(HostThread* self, bool yielding, const void* object = nullptr)
{
    SerialState& s = State();
    if (s.settler != nullptr) {
        return SettleChoiceLocked(self, yielding);
    }
    s.steps++;
    if (HostThread* forced = PreemptionChoiceLocked(self, object)) {
        return forced;
    }
    const bool priorities = s.options.policy == SchedulePolicy::Priorities;
    if (priorities && self != nullptr && CanRunLocked(self)) {
        if (yielding || s.changeAt.count(s.steps) != 0 || ++self->streak > kMaxStreak) {
            LowerLocked(self);
        }
    }
    std::vector<HostThread*> candidates;
    for (int advances = 0;; advances++) {
        for (HostThread* thread : ThreadListLocked()) {
            if (CanRunLocked(thread) && !(yielding && thread == self) && thread != s.parked) {
                candidates.push_back(thread);
            }
        }
        if (candidates.empty() && s.parked != nullptr && CanRunLocked(s.parked)) {
            candidates.push_back(s.parked);  // nothing else can run
        }
        if (candidates.empty() && self != nullptr && CanRunLocked(self)) {
            return self;
        }
        if (!candidates.empty()) {
            break;
        }
        // Only spinners are left, on locks whose holders wait: time passes
        // for them as it would for a spinning processor.
        if (advances > kMaxStuckAdvances || !AdvanceOnceLocked()) {
            Violation("deadlock", self != nullptr ? self->waitCaller : nullptr,
                      "every runnable host thread spins on a spin lock held by a thread that cannot run");
        }
    }
    if (!priorities) {
        return candidates[s.generator() % candidates.size()];
    }
    HostThread* best = candidates.front();
    for (HostThread* thread : candidates) {
        if (thread->priority > best->priority) {
            best = thread;
        }
    }
    if (best != self) {
        best->streak = 0;
    }
    return best;
}

void HandTurnLocked(HostThread* next)
{
    SerialState& s = State();
    if (s.turn == next) {
        return;
    }
    s.turn = next;
    next->turnWord.fetch_add(1, std::memory_order_relaxed);
    WakeWordAfterUnlock(&next->turnWord);
}

void AwaitTurnLocked(DispatcherLock& lock, HostThread* thread)
{
    while (State().turn != thread) {
        const uint32_t seen = thread->turnWord.load(std::memory_order_relaxed);
        lock.Unlock();
        FutexWaitWord(&thread->turnWord, seen);
        lock.Relock();
    }
}

// Waiters of one object woken in the order they were registered, not the
// order an earlier run left them in: each run from a seed starts alike.
void CanonicalWaitListsLocked()
{
    for (HostThread* thread : ThreadListLocked()) {
        if (thread->blocked && thread->waitBlock != nullptr) {
            RemoveEntryList(&thread->waitBlock->entry);
            InsertTailList(&thread->waitObject->WaitListHead, &thread->waitBlock->entry);
        }
    }
}

// The threads a run left runnable (a worker between the signal that ended
// its job and its next wait) run on until each blocks, one after another in
// registration order, before a new schedule starts: a run from a seed then
// starts from the same idle threads whatever the run before chose last. The
// clock stands still meanwhile, as the settler stays runnable.
void SettleLocked(DispatcherLock& lock, HostThread* self)
{
    SerialState& s = State();
    s.preemptAt = nullptr;
    s.parked = s.favoured = s.resumeTo = nullptr;
    s.settler = self;
    s.settleTurns = 0;
    for (HostThread* next = SettleChoiceLocked(self, false); next != self; next = SettleChoiceLocked(self, false)) {
        HandTurnLocked(next);
        AwaitTurnLocked(lock, self);
    }
    s.settler = nullptr;
}

// A switch point of the calling thread: the policy chooses who runs on.
void PassTurn(bool yielding, const void* object)
{
    if (!SerialScheduling()) {
        return;
    }
    HostThread* self = CurrentThread();
    if (self == nullptr || DispatcherHeldByCurrentThread()) {
        return;
    }
    DispatcherLock lock;
    HandTurnLocked(ChooseLocked(self, yielding, object));
    AwaitTurnLocked(lock, self);
}

}  // namespace

std::atomic<bool> gSerialScheduling{false};

void SetSchedulingAtStart(Scheduling scheduling)
{
    if (scheduling == Scheduling::Serial && GetClockMode() != ClockMode::Virtual) {
        Violation("scheduling", nullptr, "the serial mode runs on the virtual clock only");
    }
    // The environment reaches every process of a test run, tools on the
    // real clock too: those keep their real threads.
    const char* text = getenv("ZORV_SCHED");
    if (text != nullptr && strcmp(text, "serial") == 0) {
        scheduling = GetClockMode() == ClockMode::Virtual ? Scheduling::Serial : Scheduling::Threads;
    } else if (text != nullptr && strcmp(text, "threads") == 0) {
        scheduling = Scheduling::Threads;
    } else if (text != nullptr && *text != '\0') {
        Violation("scheduling", nullptr, "ZORV_SCHED=%s: the modes are serial and threads", text);
    }
    gSerialScheduling.store(scheduling == Scheduling::Serial);
}

void SerialSwitchPoint(const void* object)
{
    PassTurn(false, object);
}

void SerialThreadRegisteredLocked(HostThread* thread)
{
    AssignPriorityLocked(thread);
    if (State().turn == nullptr) {
        HandTurnLocked(thread);
    }
}

void SerialBlockedLocked(DispatcherLock& lock, HostThread* thread)
{
    HandTurnLocked(ChooseLocked(thread, false));
    AwaitTurnLocked(lock, thread);
}

void SerialAwaitFirstTurnLocked(DispatcherLock& lock, HostThread* thread)
{
    AwaitTurnLocked(lock, thread);
}

void SerialThreadEndingLocked(HostThread* thread)
{
    SerialState& s = State();
    if (s.parked == thread) {
        s.parked = nullptr;
        s.preemptAt = nullptr;
    }
    if (s.favoured == thread) {
        s.favoured = nullptr;  // the preempted thread comes next
    }
    if (s.resumeTo == thread) {
        s.resumeTo = nullptr;
    }
}

void SerialThreadEndedLocked()
{
    HandTurnLocked(ChooseLocked(nullptr, false));
}

void SerialSpinUntilFreeLocked(DispatcherLock& lock, HostThread* thread, const KSPIN_LOCK* spinLock)
{
    thread->spinningOn = spinLock;
    while (__atomic_load_n(spinLock, __ATOMIC_RELAXED) != 0) {
        HandTurnLocked(ChooseLocked(thread, false));
        AwaitTurnLocked(lock, thread);
    }
    thread->spinningOn = nullptr;
}

void ResetSchedule(uint64_t seed)
{
    SerialState& s = State();
    DispatcherLock lock;
    HostThread* self = CurrentThread();
    if (SerialScheduling() && self != nullptr && s.turn == self) {
        SettleLocked(lock, self);
    }
    s.options = s.pending;
    s.seed = seed;
    s.generator.seed(Mix(seed));
    s.steps = 0;
    s.nextLowered = kLoweredCeiling;
    s.namesSeen.clear();
    s.changeAt.clear();
    if (s.options.policy == SchedulePolicy::Priorities) {
        const uint64_t range = s.options.steps == 0 ? 1 : s.options.steps;
        while (s.changeAt.size() < std::min<uint64_t>(s.options.changePoints, range)) {
            s.changeAt.insert(1 + s.generator() % range);
        }
    }
    s.preemptAt = nullptr;
    s.parked = s.favoured = s.resumeTo = nullptr;
    for (HostThread* thread : ThreadListLocked()) {
        AssignPriorityLocked(thread);
    }
    if (SerialScheduling()) {
        CanonicalWaitListsLocked();
    }
}

// ---------------------------------------------------------------- public

Scheduling GetScheduling()
{
    return SerialScheduling() ? Scheduling::Serial : Scheduling::Threads;
}

void SetScheduleOptions(const ScheduleOptions& options)
{
    DispatcherLock lock;
    State().pending = options;
}

ScheduleOptions GetScheduleOptions()
{
    DispatcherLock lock;
    return State().pending;
}

void Yield()
{
    if (!SerialScheduling()) {
        // On one processor a polling thread would otherwise spin out its
        // time slice before the thread it polls for runs (which must be
        // awake for that, even while this one holds a spin lock).
        WakeDeferredNow();
        sched_yield();
        return;
    }
    PassTurn(true, nullptr);
}

void PreemptAt(const void* object, PKTHREAD thread)
{
    const void* caller = __builtin_return_address(0);
    if (!SerialScheduling()) {
        Violation("scheduling", caller, "PreemptAt needs the serial mode (ZORV_SCHED=serial)");
    }
    DispatcherLock lock;
    SerialState& s = State();
    s.preemptAt = object;
    s.parked = FromKthread(thread);
}

bool PreemptionPending()
{
    DispatcherLock lock;
    return State().parked != nullptr;
}

uint64_t ScheduleSteps()
{
    DispatcherLock lock;
    return State().steps;
}

}  // namespace host
