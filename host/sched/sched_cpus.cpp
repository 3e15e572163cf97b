// Where the host's threads run (CpuPlacement). On one processor a hand-over
// between host threads is a switch on that processor; spread over several,
// the woken thread is usually on another, idle one, and each hand-over pays
// for waking that processor, many times the cost of the switch.
#include "host/sched/sched.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace host {
namespace {

std::atomic<CpuPlacement> gPlacement{CpuPlacement::Spread};  // what runs before Initialize

// Every thread of the process now on the processor; the threads they start
// later inherit it.
void PinProcess(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        sched_setaffinity(0, sizeof set, &set);
        return;
    }
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            sched_setaffinity(static_cast<pid_t>(atoi(entry->d_name)), sizeof set, &set);
        }
    }
    closedir(tasks);
}

}  // namespace

void SetCpuPlacementAtStart(CpuPlacement placement)
{
    const char* text = getenv("ZORV_CPUS");
    if (text != nullptr && strcmp(text, "one") == 0) {
        placement = CpuPlacement::One;
    } else if (text != nullptr && strcmp(text, "spread") == 0) {
        placement = CpuPlacement::Spread;
    } else if (text != nullptr && *text != '\0') {
        Violation("scheduling", nullptr, "ZORV_CPUS=%s: the placements are one and spread", text);
    }
    if (SerialScheduling()) {
        placement = CpuPlacement::One;  // one thread runs at a time: more processors only slow the turns
    }
    gPlacement = placement;
    if (placement == CpuPlacement::One) {
        // The processor the system has just run the caller on: one it lets
        // the process use, and likely not the busiest.
        const int cpu = sched_getcpu();
        PinProcess(cpu < 0 ? 0 : cpu);
    }
}

CpuPlacement GetCpuPlacement()
{
    return gPlacement.load(std::memory_order_relaxed);
}

}  // namespace host
