// A lock of one futex word for the host's own short critical sections (the
// dispatcher lock, the device table): an uncontended take and give are one
// atomic each, where std::mutex pays a call into the C library and its owner
// bookkeeping. A waiter sleeps on the word at once, as std::mutex's does (on
// one processor its holder cannot run while it spins). It is BasicLockable:
// std::unique_lock, std::lock_guard and std::condition_variable_any take it.
#pragma once

#include <atomic>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace host {

class LeanLock {
public:
    void lock()
    {
        uint32_t expected = kFree;
        if (!mWord.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed)) {
            LockContended();
        }
    }
    bool try_lock()
    {
        uint32_t expected = kFree;
        return mWord.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock()
    {
        if (mWord.exchange(kFree, std::memory_order_release) == kContended) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&mWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }

private:
    // Free, taken with nobody asleep on it, taken with sleepers (the giver wakes one).
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kTaken = 1;
    static constexpr uint32_t kContended = 2;

    void LockContended()
    {
        // Whoever takes it from here marks it contended: a sleeper it does not
        // know of may still be asleep.
        while (mWord.exchange(kContended, std::memory_order_acquire) != kFree) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&mWord), FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr,
                    0);
        }
    }

    std::atomic<uint32_t> mWord{kFree};
};

}  // namespace host
