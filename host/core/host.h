// The kernel host's public API for tests and tools: start the host, run
// bodies on host threads, watch the clock, plan faults, capture violations,
// read pool accounting and the leak report. Each host part adds its own
// public header below.
#pragma once

#include "host/core/core.h"
#include "host/io/host_io.h"
#include "host/reg/host_reg.h"
#include "host/user/host_user.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace host {

// ---------------------------------------------------------------- start
struct HostOptions {
    ClockMode clock = ClockMode::Virtual;
    ULONG tick100ns = 10000;  // 1 ms; 156250 is the platform's usual 15.625 ms
    uint64_t seed = 1;
    unsigned dpcThreads = 2;     // at least two, so that a DPC can run on two at once
    unsigned workerThreads = 2;  // work items
    std::string mainThreadName = "main";
    Scheduling scheduling = Scheduling::Threads;  // ZORV_SCHED=serial or threads overrides it
    CpuPlacement cpus = CpuPlacement::One;        // ZORV_CPUS=one or spread overrides it
};
// Once per process: adopts the calling thread, sets clock, tick and seed,
// starts the DPC and worker threads. Later calls change nothing. The
// environment overrides the options for every program on the host:
// ZORV_SEED (the seed) and ZORV_TICK_100NS (the tick, 1 to 2^32 - 1) here,
// ZORV_SCHED and ZORV_DPC where they take effect; a value that is no
// number or out of range ends the process with status 2 and one line on
// standard error.
void Initialize(const HostOptions& options);
// The options with the environment's values over them (getenv's lookup by
// default); the error line when a value is unusable.
std::optional<std::string> ApplyEnvironment(HostOptions* options,
                                            const std::function<const char*(const char*)>& lookup = {});
bool IsInitialized();

// ---------------------------------------------------------------- threads
// Runs body on a new host thread (PASSIVE_LEVEL) and waits for it to end.
void RunOnThread(std::string name, std::function<void()> body);
// Waits for a thread from StartThread to end and drops the caller's reference.
void JoinThread(PKTHREAD thread);
// Whether the thread is blocked in a wait: lets a test order steps while
// something spins and the clock cannot move.
bool IsWaiting(PKTHREAD thread);

// ---------------------------------------------------------------- exploring interleavings
// In the serial mode: runs scenario once per seed, first, first + 1, ...,
// each after SetSeed(seed) (which restarts the schedule with the options of
// SetScheduleOptions), and stops at the first run that returns false.
// Prints and returns that seed; nullopt when every run passed. Outside the
// serial mode a seed replays nothing: it says so and runs nothing.
struct Exploration {
    std::optional<uint64_t> failingSeed;
    unsigned runs = 0;  // scenario runs made, the failing one included
};
Exploration ExploreSeeds(uint64_t first, unsigned count, const std::function<bool()>& scenario);

// ---------------------------------------------------------------- DPC watchdog
// On the virtual clock, a DPC that runs more than this many times, itself or
// through a chain of DPCs that queue each other, while the clock stands
// still is the broken rule "DPC watchdog" (0: the default, 100000).
void SetDpcWatchdogRuns(uint64_t runs);

// ---------------------------------------------------------------- time
// The system time (KeQuerySystemTime) at host time 0, a fixed date.
int64_t StartSystemTime();

// ---------------------------------------------------------------- pool
// Tags are written in memory order: PoolTag("gDrv").
constexpr ULONG PoolTag(const char (&name)[5])
{
    return ULONG(UCHAR(name[0])) | ULONG(UCHAR(name[1])) << 8 | ULONG(UCHAR(name[2])) << 16 |
           ULONG(UCHAR(name[3])) << 24;
}
std::string TagName(ULONG tag);
struct PoolUsage {
    uint64_t bytes = 0;
    uint64_t blocks = 0;
};
PoolUsage PoolUsageOf(ULONG tag);                        // outstanding
std::map<ULONG, PoolUsage> PoolUsageByTag();             // tags with outstanding blocks
bool PoolBlockType(const void* block, POOL_TYPE* type);  // false when not a live block

}  // namespace host
