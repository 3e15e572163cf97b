// Starting the host and running bodies on host threads.
#include "host/core/host.h"
#include "host/sched/sched.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace host {
namespace {

std::atomic<bool> gInitialized{false};

}  // namespace

namespace {

// A number in C's notation (decimal, 0x hexadecimal, 0 octal), whole.
bool ParseNumber(const char* text, uint64_t* value)
{
    if (*text == '\0' || *text == '-') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    *value = std::strtoull(text, &end, 0);
    return *end == '\0' && errno == 0;
}

}  // namespace

std::optional<std::string> ApplyEnvironment(HostOptions* options, const std::function<const char*(const char*)>& lookup)
{
    auto get = [&](const char* name) -> const char* { return lookup ? lookup(name) : std::getenv(name); };
    uint64_t value = 0;
    if (const char* seed = get("ZORV_SEED"); seed != nullptr && *seed != '\0') {
        if (!ParseNumber(seed, &value)) {
            return std::string("ZORV_SEED=") + seed + " is not a number";
        }
        options->seed = value;
    }
    if (const char* tick = get("ZORV_TICK_100NS"); tick != nullptr && *tick != '\0') {
        if (!ParseNumber(tick, &value) || value == 0 || value > UINT32_MAX) {
            return std::string("ZORV_TICK_100NS=") + tick + ": the tick takes 1 to 4294967295 units of 100 ns";
        }
        options->tick100ns = ULONG(value);
    }
    return std::nullopt;
}

void Initialize(const HostOptions& given)
{
    if (gInitialized.exchange(true)) {
        return;
    }
    HostOptions options = given;
    if (const std::optional<std::string> error = ApplyEnvironment(&options)) {
        std::fprintf(stderr, "%s\n", error->c_str());
        std::exit(2);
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
