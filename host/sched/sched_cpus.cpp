// Where the host's threads run (CpuPlacement). On one processor a hand-over
// between host threads is a switch on that processor; spread over several,
// the woken thread is usually on another, idle one, and each hand-over pays
// for waking that processor, many times the cost of the switch.
#include "host/sched/sched.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {
namespace {

std::atomic<CpuPlacement> gPlacement{CpuPlacement::Spread};  // what runs before Initialize

// Every thread of the process now on the processor; the threads they start
// later inherit it.
void Place(pid_t task, const cpu_set_t& set)
{
    sched_setaffinity(task, sizeof set, &set);
}

void PinProcess(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        Place(0, set);
        return;
    }
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            Place(static_cast<pid_t>(atoi(entry->d_name)), set);
        }
    }
    closedir(tasks);
}

// Processes of the host pinned at once (a test run's binaries side by
// side) spread over the processors they may use: each notes its processor
// and process id in a file shared by the machine's users, and takes the
// processor fewest live ones noted, its current one if that is among them.
constexpr const char* kPinsFile = "/tmp/zorv-host-cpus";

int ChooseCpu()
{
    const int current = sched_getcpu();
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return current < 0 ? 0 : current;
    }
    std::map<int, int> pinned;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &allowed)) {
            pinned[cpu] = 0;
        }
    }
    const int fd = open(kPinsFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return current < 0 ? 0 : current;
    }
    fchmod(fd, 0666);  // whoever made it, every user's runs share it
    std::vector<std::pair<int, pid_t>> live;
    if (FILE* in = fdopen(dup(fd), "r")) {
        int cpu;
        long pid;
        while (fscanf(in, "%d %ld", &cpu, &pid) == 2) {
            if (pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
                live.push_back({cpu, static_cast<pid_t>(pid)});
                auto it = pinned.find(cpu);
                if (it != pinned.end()) {
                    it->second++;
                }
            }
        }
        fclose(in);
    }
    int chosen = current;
    int fewest = INT32_MAX;
    for (const auto& [cpu, count] : pinned) {
        if (count < fewest || (count == fewest && cpu == current)) {
            fewest = count;
            chosen = cpu;
        }
    }
    live.push_back({chosen, getpid()});
    std::string text;
    for (const auto& [cpu, pid] : live) {
        text += std::to_string(cpu) + " " + std::to_string(pid) + "\n";
    }
    if (ftruncate(fd, 0) == 0) {
        ssize_t ignored = pwrite(fd, text.data(), text.size(), 0);
        (void)ignored;
    }
    close(fd);  // drops the lock
    return chosen < 0 ? 0 : chosen;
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
        PinProcess(ChooseCpu());
    }
}

void SetApplicationPolicy(bool application)
{
    if (GetCpuPlacement() != CpuPlacement::One) {
        return;
    }
    const sched_param param{};
    sched_setscheduler(0, application ? SCHED_BATCH : SCHED_OTHER, &param);
}

CpuPlacement GetCpuPlacement()
{
    return gPlacement.load(std::memory_order_relaxed);
}

}  // namespace host
