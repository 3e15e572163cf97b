#include "tools/interrupt.h"

#include <csignal>
#include <ctime>

namespace tools {

namespace {

std::atomic<bool> gInterrupted{false};
std::atomic<bool> gLeave{false};
std::atomic<long long> gLastNs{0};

// Async-signal-safe: clock_gettime and lock-free atomics only.
void Note()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    const long long last = gLastNs.exchange(ns);
    if (last != 0 && ns - last < kSecondInterruptNs) {
        gLeave.store(true);
    }
    gInterrupted.store(true);
}

void OnInterrupt(int)
{
    Note();
}

}  // namespace

void CatchInterrupts()
{
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

const std::atomic<bool>& Interrupted()
{
    return gInterrupted;
}

void ClearInterrupt()
{
    gInterrupted.store(false);
}

void NoteInterrupt()
{
    Note();
}

bool LeaveRequested()
{
    return gLeave.load();
}

}  // namespace tools
