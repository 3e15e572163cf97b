// Starting the host and running bodies on host threads.
#include "host/core/host.h"
#include "host/sched/sched.h"

namespace host {
namespace {

std::atomic<bool> gInitialized{false};

}  // namespace

void Initialize(const HostOptions& options)
{
    if (gInitialized.exchange(true)) {
        return;
    }
    SetSeed(options.seed);
    SetTickLength(options.tick100ns);
    SetClockMode(options.clock);
    SetSchedulingAtStart(options.scheduling);
    SetCpuPlacementAtStart(options.cpus);  // before any thread of the host starts
    SetApplicationPolicy(true);
    AdoptCurrentThread(options.mainThreadName);
    RegisterCoreLeakReporters();
    StartDpcThreads(options.dpcThreads < 2 ? 2 : options.dpcThreads);
    StartWorkerThreads(options.workerThreads < 1 ? 1 : options.workerThreads);
}

bool IsInitialized()
{
    return gInitialized;
}

void JoinThread(PKTHREAD thread)
{
    WaitForObject(thread, nullptr, __builtin_return_address(0));
    ObfDereferenceObject(thread);
}

bool IsWaiting(PKTHREAD thread)
{
    Yield();  // callers poll it: let the thread polled for run
    DispatcherLock lock;
    return FromKthread(thread)->blocked;
}

void RunOnThread(std::string name, std::function<void()> body)
{
    JoinThread(StartThread(ThreadKind::User, std::move(name), std::move(body)));
}

int64_t StartSystemTime()
{
    return kStartSystemTime;
}

void RegisterCoreLeakReporters()
{
    RegisterPoolLeakReporter();
    RegisterTimerLeakReporter();
    RegisterDpcLeakReporter();
    RegisterWorkItemLeakReporter();
    RegisterThreadLeakReporter();
}

}  // namespace host
