// The power manager's system transitions: sleep (S3), back to the working
// state (S0) and shutdown (S5), as system power requests to every started
// device stack, each waited for before the next stack gets its own.
//
// Order. A sleep first asks every stack (IRP_MN_QUERY_POWER S3); when one
// refuses, the asking stops, every stack asked is told the state stays S0
// (IRP_MN_SET_POWER S0) and the system stays working. Otherwise every stack
// gets IRP_MN_SET_POWER S3; a failed set-power cannot stop the transition and
// is only reported. Powering down goes from the stack that arrived last to
// the one that arrived first, powering up the other way round, as the
// platform powers children down before their parents and up after them (the
// host's stacks are siblings, so arrival order stands in for the tree). A
// shutdown cannot be refused and sends no query.
//
// Locking: one transition runs at a time (the transition lock, a
// synchronization KEVENT at PASSIVE_LEVEL, taken before the PnP lock). The
// PnP lock is held only while the started stacks are listed: PnP goes on
// during a transition, since the requests a driver asks for and the closes
// it leaves behind share the I/O manager's worker with PnP work that needs
// the PnP lock. A stack is sent a request only while it is still started.
#include "host/io/io.h"
#include "host/pnp/devnode.h"

#include <algorithm>
#include <atomic>

namespace host {
namespace {

// The system's power state. Changed only by Enter, with the transition lock
// held; the allowed transitions are listed with SystemPower (host_io.h).
class SystemPowerRecord {
public:
    SystemPower Current() const { return mState.load(std::memory_order_acquire); }

    void Enter(SystemPower next)
    {
        const SystemPower now = Current();
        const bool allowed = (now == SystemPower::Working && next != SystemPower::Working) ||
                             (now == SystemPower::Sleeping && next == SystemPower::Working) ||
                             (now == SystemPower::Off && next == SystemPower::Working);  // ResetSystemPower only
        if (!allowed) {
            Violation("system power transition", __builtin_return_address(0), "from %d to %d", int(now), int(next));
        }
        mState.store(next, std::memory_order_release);
    }

private:
    std::atomic<SystemPower> mState{SystemPower::Working};
};

SystemPowerRecord& TheSystemPower()
{
    static SystemPowerRecord* record = new SystemPowerRecord;
    return *record;
}

KEVENT* TransitionLock()
{
    static KEVENT* event = [] {
        auto* e = new KEVENT;
        KeInitializeEvent(e, SynchronizationEvent, TRUE);
        return e;
    }();
    return event;
}

class TransitionGuard {
public:
    TransitionGuard() { KeWaitForSingleObject(TransitionLock(), Executive, KernelMode, FALSE, nullptr); }
    ~TransitionGuard() { KeSetEvent(TransitionLock(), IO_NO_INCREMENT, FALSE); }
    TransitionGuard(const TransitionGuard&) = delete;
    TransitionGuard& operator=(const TransitionGuard&) = delete;
};

POWER_STATE System(SYSTEM_POWER_STATE state)
{
    POWER_STATE power;
    power.SystemState = state;
    return power;
}

// The PDOs of started stacks, referenced, in arrival order.
std::vector<PDEVICE_OBJECT> StartedStacks()
{
    io::LockPnp();
    std::vector<PDEVICE_OBJECT> stacks;
    for (DevNode* node : AllDevNodes()) {
        PDEVICE_OBJECT pdo = DevNodePdo(node);
        io::DeviceRecord* record = pdo != nullptr ? io::RecordOf(pdo) : nullptr;
        if (record == nullptr) {
            continue;
        }
        std::lock_guard guard(io::DeviceTableLock());
        if (record->pnpState == io::PnpState::Started) {
            ObfReferenceObject(pdo);
            stacks.push_back(pdo);
        }
    }
    io::UnlockPnp();
    return stacks;
}

void Release(const std::vector<PDEVICE_OBJECT>& stacks)
{
    for (PDEVICE_OBJECT pdo : stacks) {
        ObfDereferenceObject(pdo);
    }
}

bool Started(PDEVICE_OBJECT pdo)
{
    io::DeviceRecord* record = io::RecordOf(pdo);
    std::lock_guard guard(io::DeviceTableLock());
    return record->pnpState == io::PnpState::Started;
}

// Sends one system request to each stack still started, in turn; the first
// failure is the outcome. A query stops at a refusal; *asked gets the
// stacks it was sent to.
PowerOutcome SendToEach(const std::vector<PDEVICE_OBJECT>& stacks, UCHAR minor, SYSTEM_POWER_STATE state,
                        std::vector<PDEVICE_OBJECT>* asked = nullptr)
{
    PowerOutcome outcome;
    for (PDEVICE_OBJECT pdo : stacks) {
        if (!Started(pdo)) {
            continue;  // removed since the transition began
        }
        if (asked != nullptr) {
            asked->push_back(pdo);
        }
        const NTSTATUS status = SendPower(pdo, minor, SystemPowerState, System(state));
        if (!NT_SUCCESS(status) && NT_SUCCESS(outcome.status)) {
            outcome = {status, pdo};
        }
        if (!NT_SUCCESS(status) && minor == IRP_MN_QUERY_POWER) {
            break;
        }
    }
    return outcome;
}

// A transition from the state it needs, with the started stacks; body
// returns the outcome and the state entered.
template <class Body>
PowerOutcome Transition(SystemPower from, Body body)
{
    TransitionGuard guard;
    PowerOutcome outcome{STATUS_INVALID_DEVICE_STATE, nullptr};
    if (TheSystemPower().Current() == from) {
        std::vector<PDEVICE_OBJECT> stacks = StartedStacks();
        SystemPower next = from;
        outcome = body(stacks, &next);
        if (next != from) {
            TheSystemPower().Enter(next);
        }
        Release(stacks);
    }
    return outcome;
}

}  // namespace

PowerOutcome Suspend()
{
    return Transition(SystemPower::Working, [](std::vector<PDEVICE_OBJECT>& stacks, SystemPower* next) {
        std::reverse(stacks.begin(), stacks.end());
        std::vector<PDEVICE_OBJECT> asked;
        const PowerOutcome refusal = SendToEach(stacks, IRP_MN_QUERY_POWER, PowerSystemSleeping3, &asked);
        if (!NT_SUCCESS(refusal.status)) {
            SendToEach(asked, IRP_MN_SET_POWER, PowerSystemWorking);
            return refusal;
        }
        *next = SystemPower::Sleeping;
        return SendToEach(stacks, IRP_MN_SET_POWER, PowerSystemSleeping3);
    });
}

PowerOutcome Resume()
{
    return Transition(SystemPower::Sleeping, [](std::vector<PDEVICE_OBJECT>& stacks, SystemPower* next) {
        *next = SystemPower::Working;
        return SendToEach(stacks, IRP_MN_SET_POWER, PowerSystemWorking);
    });
}

PowerOutcome Shutdown()
{
    return Transition(SystemPower::Working, [](std::vector<PDEVICE_OBJECT>& stacks, SystemPower* next) {
        std::reverse(stacks.begin(), stacks.end());
        *next = SystemPower::Off;
        return SendToEach(stacks, IRP_MN_SET_POWER, PowerSystemShutdown);
    });
}

SystemPower CurrentSystemPower()
{
    return TheSystemPower().Current();
}

void ResetSystemPower()
{
    TransitionGuard guard;
    if (TheSystemPower().Current() == SystemPower::Off) {
        TheSystemPower().Enter(SystemPower::Working);
    }
}

}  // namespace host
