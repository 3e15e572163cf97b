// Host threads: every thread that runs kernel code is known to the scheduler,
// has an IRQL and a thread object that is signalled when the thread ends.
#include "host/sched/sched.h"

#include <algorithm>
#include <cinttypes>
#include <thread>

#include <pthread.h>

namespace host {

constinit thread_local HostThread* tCurrentThread = nullptr;

namespace {

// Guarded by the dispatcher lock.
std::vector<HostThread*>& Threads()
{
    static auto* threads = new std::vector<HostThread*>;
    return *threads;
}

void AddThreadLocked(HostThread* thread)
{
    Threads().push_back(thread);
    if (SerialScheduling()) {
        SerialThreadRegisteredLocked(thread);
    }
    RunnableChangedLocked(+1);
}

const char* KindName(ThreadKind kind)
{
    switch (kind) {
    case ThreadKind::Main: return "main";
    case ThreadKind::Dpc: return "DPC";
    case ThreadKind::Worker: return "worker";
    case ThreadKind::System: return "system";
    case ThreadKind::User: return "user";
    case ThreadKind::Clock: return "clock";
    }
    return "?";
}

void ThreadMain(HostThread* thread)
{
    tCurrentThread = thread;
    // The host thread's name for debuggers and profilers (at most 15 characters).
    pthread_setname_np(pthread_self(), thread->name.substr(0, 15).c_str());
    thread->SetIrql(thread->kind == ThreadKind::Dpc ? DISPATCH_LEVEL : PASSIVE_LEVEL);
    SetApplicationPolicy(thread->kind == ThreadKind::User || thread->kind == ThreadKind::Main);
    if (SerialScheduling()) {
        DispatcherLock lock;
        SerialAwaitFirstTurnLocked(lock, thread);
    }
    {
        std::function<void()> body = std::move(thread->body);
        body();
    }
    std::function<void()> free;
    {
        DispatcherLock lock;
        thread->ended = true;
        if (SerialScheduling()) {
            SerialThreadEndingLocked(thread);
        }
        thread->Header.SignalState = 1;
        SignalObjectLocked(&thread->Header);
        auto& threads = Threads();
        threads.erase(std::remove(threads.begin(), threads.end(), thread), threads.end());
        // The running thread's reference on itself goes with the signal, so a
        // waiter woken by it finds only the references of others.
        free = DeleteObjectDeferred(thread);
        RunnableChangedLocked(-1);
    }
    tCurrentThread = nullptr;
    if (free) {
        free();
    }
    if (SerialScheduling()) {
        // After the thread object is freed, while no other thread runs.
        DispatcherLock lock;
        SerialThreadEndedLocked();
    }
}

}  // namespace

HostThread::HostThread(ThreadKind kind, std::string name) : kind(kind), name(std::move(name))
{
    Header.Type = kThreadObject;
    Header.Signalling = 0;
    Header.Size = sizeof(DISPATCHER_HEADER) / sizeof(LONG);
    Header.Reserved1 = 0;
    Header.SignalState = 0;
    InitializeListHead(&Header.WaitListHead);
}

std::vector<HostThread*>& ThreadListLocked()
{
    return Threads();
}

HostThread* FromKthread(PKTHREAD thread)
{
    return static_cast<HostThread*>(thread);
}

HostThread* CurrentThread()
{
    return tCurrentThread;
}

void ReportUnknownThread(const void* caller)
{
    Violation("unknown thread", caller,
              "a kernel service was called on a thread the host does not know "
              "(start it with host::StartThread or adopt it with host::AdoptCurrentThread)");
}

KIRQL CurrentIrql()
{
    return tCurrentThread != nullptr ? tCurrentThread->irql.load(std::memory_order_relaxed) : (KIRQL)PASSIVE_LEVEL;
}

void SetIrql(KIRQL irql)
{
    SetThreadIrql(RequireThread(__builtin_return_address(0)), irql);
}

void CheckIrqlAtMost(KIRQL highest, const char* service, const void* caller)
{
    KIRQL irql = CurrentIrql();
    if (irql > highest) {
        Violation("IRQL too high", caller, "%s called at IRQL %d (at most %d allowed)", service, irql, highest);
    }
}

void CheckRoutineReturn(const char* what, const void* routine, KIRQL expected, size_t heldBefore)
{
    HostThread* thread = CurrentThread();
    if (thread->irql != expected) {
        Violation("IRQL changed by a routine", routine, "%s returned at IRQL %d, was called at %d", what,
                  thread->irql.load(), expected);
    }
    if (thread->held.size() != heldBefore) {
        Violation("lock held at return", routine, "%s returned holding %s", what, DescribeHeldLocks(thread).c_str());
    }
}

void AdoptCurrentThread(std::string name)
{
    if (tCurrentThread != nullptr) {
        return;
    }
    auto* thread = new HostThread(ThreadKind::Main, std::move(name));
    RegisterObject(thread, ObjectType::Thread, thread->name.c_str(), [] {});  // never ends
    tCurrentThread = thread;
    DispatcherLock lock;
    AddThreadLocked(thread);
    if (SerialScheduling()) {
        SerialAwaitFirstTurnLocked(lock, thread);  // at once for the first thread
    }
}

PKTHREAD LaunchThread(HostThread* thread)
{
    {
        DispatcherLock lock;
        AddThreadLocked(thread);
    }
    std::thread(ThreadMain, thread).detach();
    SwitchPoint();
    return thread;
}

PKTHREAD StartThread(ThreadKind kind, std::string name, std::function<void()> body)
{
    auto* thread = new HostThread(kind, std::move(name));
    thread->body = std::move(body);
    RegisterObject(thread, ObjectType::Thread, thread->name.c_str(), [thread] { delete thread; });
    ObfReferenceObject(thread);  // the caller's
    return LaunchThread(thread);
}

void StartServiceThreads(ThreadKind kind, const char* name, unsigned count, void (*main)())
{
    for (unsigned i = 0; i < count; i++) {
        ObfDereferenceObject(StartThread(kind, std::string(name) + " " + std::to_string(i), main));
    }
}

std::string DescribeThreadsLocked()
{
    std::string out;
    char line[256];
    for (HostThread* thread : Threads()) {
        snprintf(line, sizeof line, "      '%s' (%s thread, IRQL %d): ", thread->name.c_str(), KindName(thread->kind),
                 thread->irql.load());
        out += line;
        out += thread->blocked                 ? "waits for " + DescribeWaitLocked(thread)
               : thread->spinningOn != nullptr ? "spins on a spin lock held by another thread"
                                               : std::string("running");
        if (!thread->held.empty()) {
            out += "; holds " + DescribeHeldLocks(thread);
        }
        out += "\n";
    }
    return out;
}

std::string DescribeThreads()
{
    if (DispatcherHeldByCurrentThread()) {
        return DescribeThreadsLocked();
    }
    // A violation may be reported while another thread holds the dispatcher
    // lock and waits for a lock the reporter holds: give up after a while.
    constexpr int kAttempts = 200;
    constexpr auto kPause = std::chrono::milliseconds(1);
    for (int i = 0; i < kAttempts; i++) {
        std::unique_lock<LeanLock> lock(DispatcherMutex(), std::try_to_lock);
        if (lock.owns_lock()) {
            return DescribeThreadsLocked();
        }
        std::this_thread::sleep_for(kPause);
    }
    return "      (unavailable: the dispatcher lock stays taken)\n";
}

}  // namespace host

// ---------------------------------------------------------------- kernel services

PKTHREAD KeGetCurrentThread(void)
{
    return host::RequireThread(__builtin_return_address(0));
}

PETHREAD PsGetCurrentThread(void)
{
    return host::RequireThread(__builtin_return_address(0));
}
