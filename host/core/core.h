// The kernel host's internal contract: what its parts (scheduler and clock,
// dispatcher objects, I/O manager, registry, pool, event log, loader, user
// API, simulated bus) offer each other. Tests and tools use host/host.h.
#pragma once

#include "platform/wdk.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace host {

// ---------------------------------------------------------------- rule checks
// A broken kernel rule stops the process as a kernel debugger would: it
// prints the rule, the caller (a symbol name, from the return address the
// caller passes, usually __builtin_return_address(0) of the kernel service)
// and the details, the seed, every host thread and what it waits on, then
// calls the installed handler (tests use death tests, or capture mode).
[[noreturn]] void Violation(const char* rule, const void* caller, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// In capture mode a violation is recorded and Violation returns to its caller
// through the handler instead of aborting; tests assert on the record. Only
// checks whose caller can continue safely honour it (see CheckOrCapture).
struct ViolationRecord {
    std::string rule;
    std::string caller;
    std::string details;
};
// Called where a rule is broken: outside capture mode it stops like
// Violation; in capture mode it records and returns false, and the caller
// goes on without doing the broken operation.
bool CheckOrCapture(const char* rule, const void* caller, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void SetCaptureViolations(bool capture);
std::vector<ViolationRecord> TakeCapturedViolations();

std::string SymbolName(const void* address);

// ---------------------------------------------------------------- seed
// One seed for every random choice of the host and the bus; printed when a
// test fails, taken from ZORV_SEED when set.
uint64_t Seed();
void SetSeed(uint64_t seed);
uint64_t Random();  // next value from the seeded generator (thread-safe)

// ---------------------------------------------------------------- DPC placement
// Where a DPC queued by a host thread runs: on that thread as soon as its
// IRQL drops below DISPATCH_LEVEL (Local, the processor that queued it), on
// a DPC thread (Other, another processor), or a seeded choice per DPC
// (Seeded). The start value is Seeded, or ZORV_DPC=local or other.
enum class DpcPlacement { Seeded, Local, Other };
void SetDpcPlacement(DpcPlacement placement);
DpcPlacement GetDpcPlacement();

// ---------------------------------------------------------------- threads and IRQL
struct HostThread;            // every host thread; its KTHREAD is the waitable part
HostThread* CurrentThread();  // null on a thread the host does not know
KIRQL CurrentIrql();
void SetIrql(KIRQL irql);

enum class ThreadKind { Main, Dpc, Worker, System, User, Clock };
// Starts a host thread running body at PASSIVE_LEVEL (DISPATCH_LEVEL for DPC
// threads). The thread object stays referenced by the caller's pointer.
PKTHREAD StartThread(ThreadKind kind, std::string name, std::function<void()> body);
// Registers the calling thread (the test's or tool's main thread) with the host.
void AdoptCurrentThread(std::string name);

// ---------------------------------------------------------------- scheduling
// Threads: every host thread is a real thread and the operating system
// interleaves them (the default). Serial: one host thread runs at a time and
// the turn passes only at the host calls where the platform could switch
// (waits and delays, spin-lock and mutex acquisition, IRQL changes, DPC and
// work-item queueing, timers, event signals, request completion, thread
// start and end); at each the seed chooses the next thread, so a seed
// replays its interleaving. Chosen once, at Initialize (HostOptions, or
// ZORV_SCHED=serial / threads), on the virtual clock only (on the real one
// the environment's serial is ignored).
enum class Scheduling { Threads, Serial };
Scheduling GetScheduling();
// Where the host's threads run. One (the default): every thread of the
// process on one processor, chosen at Initialize, so that a hand-over
// between host threads is a switch on that processor, as on a uniprocessor,
// and a run's speed does not depend on how many processors the machine has;
// threads still preempt each other. Spread: the operating system places
// them on every processor it lets the process use, so that host threads
// (DPCs on the other processor among them) truly run at once, as on a
// multiprocessor. Chosen once, at Initialize (HostOptions, or ZORV_CPUS=one
// / spread); the serial mode always runs on one.
enum class CpuPlacement { One, Spread };
CpuPlacement GetCpuPlacement();
// How the serial mode chooses. Uniform: any runnable thread, alike.
// Priorities: each thread gets a seeded priority and the highest runnable
// one runs; at changePoints seeded steps among the first `steps` switch
// points the running thread drops below every other, which reaches the
// rare orders a uniform choice almost never takes. Takes effect at the
// next SetSeed.
enum class SchedulePolicy { Uniform, Priorities };
struct ScheduleOptions {
    SchedulePolicy policy = SchedulePolicy::Uniform;
    unsigned changePoints = 2;
    uint64_t steps = 2000;
};
void SetScheduleOptions(const ScheduleOptions& options);
ScheduleOptions GetScheduleOptions();
// A point where another host thread may run: what a polling loop calls so
// that, in the serial mode, the thread it polls for gets the turn (the
// caller goes last). In the threads mode the processor's turn goes to
// another thread ready on it.
void Yield();
// Switch points passed since the last SetSeed (serial mode; 0 otherwise).
uint64_t ScheduleSteps();
// Serial mode, for tests that need one exact interleaving: parks thread (it
// runs only when no other thread can) until a thread reaches a switch point
// on object (KeSetEvent of that event, a wait on it, a spin lock taken);
// there thread takes the turn and keeps it while it can run, then the
// thread it preempted has the turn back.
void PreemptAt(const void* object, PKTHREAD thread);
bool PreemptionPending();  // PreemptAt's point not reached yet
// Inside the host: a host call where the platform could switch, on the
// object it concerns (null: none). Nothing in the threads mode, on a thread
// the host does not know, or with the dispatcher lock held. Inline, as the
// threads mode passes one at most host calls and must pay only the test.
extern std::atomic<bool> gSerialScheduling;  // set once, at Initialize
void SerialSwitchPoint(const void* object);
inline void SwitchPoint(const void* object = nullptr)
{
    if (gSerialScheduling.load(std::memory_order_relaxed)) {
        SerialSwitchPoint(object);
    }
}

// ---------------------------------------------------------------- time
// 100 ns units since host start. Virtual in tests: advances only when every
// host thread is blocked, to the earliest deadline. Real in tools.
enum class ClockMode { Virtual, Real };
void SetClockMode(ClockMode mode);
ClockMode GetClockMode();
// Inline, as the bus and the DPC bookkeeping read it many times a request.
extern std::atomic<bool> gRealClock;  // set by SetClockMode
extern std::atomic<int64_t> gVirtualNow;
int64_t RealNow();
inline int64_t Now()
{
    return gRealClock.load(std::memory_order_relaxed) ? RealNow() : gVirtualNow.load();
}
// KeSetTimer for an absolute host time that expires at that time itself, not
// at the clock tick after it: a device's own interrupt (the USB host
// controller's at the end of a frame).
BOOLEAN SetPreciseTimer(PKTIMER timer, int64_t dueTime, PKDPC dpc);
void SetTickLength(ULONG hundredNanoseconds);  // 10000 (1 ms) by default; 156250 is the platform's usual
ULONG TickLength();

// ---------------------------------------------------------------- objects and handles
// Reference-counted kernel objects (thread and device objects, the I/O
// manager's file objects). ObfReferenceObject/ObfDereferenceObject work on any
// registered object; onLastReference runs when the count reaches zero after
// DeleteObject has been asked for (IoDeleteDevice honours references this way).
enum class ObjectType { Thread, Device, File, Driver };
void RegisterObject(void* object, ObjectType type, const char* name, std::function<void()> onLastReference);
bool IsRegisteredObject(void* object, ObjectType type);
LONG_PTR ObjectReferences(void* object);
void DeleteObject(void* object);  // drop the creator's reference; freed when no reference is left

// One handle table for every handle the kernel hands out (thread handles,
// registry key handles). ZwClose closes any of them.
enum class HandleKind { Thread, Key };
HANDLE CreateHandle(HandleKind kind, void* object, std::function<void()> onClose);
void* HandleObject(HANDLE handle, HandleKind kind);  // null when not a handle of that kind
bool CloseHandle(HANDLE handle);                     // false when no such handle

// ---------------------------------------------------------------- lock tracking
// Every spin lock and mutex acquisition goes through these so the lock-order
// checker sees it; memory returned to the pool forgets the locks inside it.
void NoteLockAcquired(const void* lock, const char* kind, const void* caller);
void NoteLockReleased(const void* lock, const void* caller);  // a lock this thread does not hold is ignored
void ForgetLocksIn(const void* begin, size_t length);
size_t LocksHeldByCurrentThread();
// Test seam: runs on the releasing thread right after it gave a spin lock
// up, still at the IRQL it held the lock at (null: none). A test stops a
// thread there to make an interleaving happen on demand. It may set an
// event; a wait of its own is not a host wait (the clock counts the thread
// as running).
using SpinLockReleasedHook = std::function<void(const void* lock, const void* caller)>;
void SetSpinLockReleasedHook(SpinLockReleasedHook hook);

// ---------------------------------------------------------------- blocking
// Host-internal waits that are not dispatcher waits (an idle DPC or worker
// thread, a user-API wait) go through KeWaitForSingleObject on a KEVENT so the
// virtual clock counts the thread as blocked.

// ---------------------------------------------------------------- OS version
void SetOsVersion(ULONG major, ULONG minor);  // RtlGetVersion's answer; 10.0 by default

// ---------------------------------------------------------------- fault injection
// Each service that a driver's failure path handles asks ShouldFail before it
// does its work. A plan fails the n-th call of a service, every call of a
// service, or every call with a given pool tag; the service then gives the
// platform's failure (null, or the plan's status, default per service).
struct FaultPlan {
    std::string service;  // "ExAllocatePoolWithTag", "IoAllocateIrp", ...
    uint32_t nth = 0;     // fail the nth call from now (1-based); 0 = every call
    ULONG tag = 0;        // with ExAllocatePoolWithTag: only this tag (0 = any)
    NTSTATUS status = 0;  // 0 = the service's own failure status
    uint32_t count = 1;   // how many calls fail once triggered (with nth)
};
void AddFault(const FaultPlan& plan);
void ClearFaults();
// Returns true when this call must fail. *status: in, the service's own
// failure status; out, the plan's status when the plan names one (else left).
bool ShouldFail(const char* service, NTSTATUS* status = nullptr, ULONG tag = 0);
uint64_t CallCount(const char* service);  // calls seen since the last ClearFaults

// ---------------------------------------------------------------- leak accounting
// Each part of the host registers what it still holds; CheckLeaks reports
// every non-empty report as a violation "leak at unload".
// forget, when given, removes what the reporter names (names that only
// block a later rig: symbolic links, device-map values, enabled interfaces).
void RegisterLeakReporter(const char* what, std::function<std::string()> report, std::function<void()> forget = {});
std::string LeakReport();  // empty when nothing is outstanding
// After a rig's leak was reported: the names it left are removed, so that
// the next rig in the process starts without them and reports only its own.
void ForgetLeftNames();
// Blocks until no work item is queued or running (its routine returned and
// its device reference dropped); true when it had to wait. Unload calls it
// before the leak check.
bool WaitForWorkItems();
// Test seam: runs on the worker thread after a work-item routine returned,
// before its device reference drops (null: none).
void SetWorkItemReturnedHook(std::function<void()> hook);

}  // namespace host
