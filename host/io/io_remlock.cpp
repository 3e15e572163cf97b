// Remove locks. IoCount starts at 1 (the lock's own bias); each acquisition
// adds one; IoReleaseRemoveLockAndWaitEx marks the lock removed, drops the
// caller's count and the bias, and waits until the holders have left. The
// tags held are kept in a side table, as the platform's checked form keeps
// them, so a release with a tag never acquired is caught.
#include "host/io/io.h"

#include <map>
#include <vector>

namespace host::io {
namespace {

constexpr LONG kRemoveLockSignature = 0x6c6d6552;  // "Reml"

// The tags a lock is held with, each with its acquisitions not yet
// released. A lock is held with a few tags at a time (each request in its
// driver), so a flat list whose room stays serves every request without an
// allocation.
struct Holders {
    struct Tag {
        PVOID tag;
        LONG count;
    };
    std::vector<Tag> tags;
    LONG total = 0;

    Tag* Find(PVOID tag)
    {
        for (Tag& held : tags) {
            if (held.tag == tag) {
                return &held;
            }
        }
        return nullptr;
    }
    void Add(PVOID tag)
    {
        if (Tag* held = Find(tag)) {
            held->count++;
        } else {
            tags.push_back({tag, 1});
        }
        total++;
    }
    void Drop(Tag* held)
    {
        if (--held->count == 0) {
            *held = tags.back();
            tags.pop_back();
        }
        total--;
    }
};

struct RemoveLockTable {
    LeanLock lock;
    std::map<const IO_REMOVE_LOCK*, Holders> locks;
};

RemoveLockTable& Table()
{
    static RemoveLockTable* table = new RemoveLockTable;
    return *table;
}

void CheckSize(ULONG size, const void* caller)
{
    if (size != sizeof(IO_REMOVE_LOCK) && size != sizeof(IO_REMOVE_LOCK_COMMON_BLOCK)) {
        Violation("remove lock of the wrong size", caller, "RemlockSize %u, the lock is %zu bytes", size,
                  sizeof(IO_REMOVE_LOCK));
    }
}

bool IsRemoved(PIO_REMOVE_LOCK lock)
{
    return __atomic_load_n(&lock->Common.Removed, __ATOMIC_ACQUIRE) != FALSE;
}

// Takes one acquisition of tag off the record; false (after reporting) when
// there is none to take, in which case the count must not change either.
bool ForgetHolder(PIO_REMOVE_LOCK lock, PVOID tag, const void* caller, const char* service)
{
    RemoveLockTable& table = Table();
    std::unique_lock guard(table.lock);
    auto it = table.locks.find(lock);
    if (it == table.locks.end() || it->second.total == 0) {
        guard.unlock();
        CheckOrCapture("remove lock released more often than taken", caller,
                       "%s(%p, tag %p): no acquisition is outstanding", service, static_cast<void*>(lock), tag);
        return false;
    }
    Holders::Tag* held = it->second.Find(tag);
    if (held == nullptr) {
        guard.unlock();
        CheckOrCapture("remove lock released with a tag it was not acquired with", caller,
                       "%s(%p, tag %p): the lock is held with other tags only", service, static_cast<void*>(lock), tag);
        return false;
    }
    it->second.Drop(held);
    return true;
}

}  // namespace

void ForgetRemoveLocksIn(const void* begin, size_t length)
{
    auto* first = static_cast<const char*>(begin);
    RemoveLockTable& table = Table();
    std::lock_guard guard(table.lock);
    auto it = table.locks.lower_bound(reinterpret_cast<const IO_REMOVE_LOCK*>(first));
    while (it != table.locks.end() && reinterpret_cast<const char*>(it->first) < first + length) {
        it = table.locks.erase(it);
    }
}

const IO_REMOVE_LOCK* UnreleasedRemoveLockIn(const void* begin, size_t length)
{
    auto* first = static_cast<const char*>(begin);
    RemoveLockTable& table = Table();
    std::lock_guard guard(table.lock);
    auto it = table.locks.lower_bound(reinterpret_cast<const IO_REMOVE_LOCK*>(first));
    if (it != table.locks.end() && reinterpret_cast<const char*>(it->first) < first + length) {
        return it->first;
    }
    return nullptr;
}

}  // namespace host::io

using namespace host::io;

ZORV_EXTERN_C_BEGIN

VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes, ULONG HighWatermark,
                              ULONG RemlockSize)
{
    CheckSize(RemlockSize, __builtin_return_address(0));
    RtlZeroMemory(Lock, RemlockSize);
    Lock->Common.Removed = FALSE;
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, NotificationEvent, FALSE);
    if (RemlockSize == sizeof(IO_REMOVE_LOCK)) {
        Lock->Dbg.Signature = kRemoveLockSignature;
        Lock->Dbg.HighWatermark = HighWatermark;
        Lock->Dbg.MaxLockedTicks = static_cast<LONGLONG>(MaxLockedMinutes) * 60 * 10000000;
        Lock->Dbg.AllocateTag = static_cast<LONG>(AllocateTag);
        InitializeListHead(&Lock->Dbg.LockList);
    }
    RemoveLockTable& table = Table();
    std::lock_guard guard(table.lock);
    table.locks[Lock] = Holders{};
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line, ULONG RemlockSize)
{
    CheckSize(RemlockSize, __builtin_return_address(0));
    InterlockedIncrement(&RemoveLock->Common.IoCount);
    if (IsRemoved(RemoveLock)) {
        if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0) {
            KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
        }
        return STATUS_DELETE_PENDING;
    }
    RemoveLockTable& table = Table();
    std::lock_guard guard(table.lock);
    table.locks[RemoveLock].Add(Tag);
    return STATUS_SUCCESS;
}

VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    const void* caller = __builtin_return_address(0);
    CheckSize(RemlockSize, caller);
    if (!ForgetHolder(RemoveLock, Tag, caller, "IoReleaseRemoveLockEx")) {
        return;
    }
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) == 0) {
        // Only a removed lock loses its bias, so only its waiter is woken here.
        KeSetEvent(&RemoveLock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    const void* caller = __builtin_return_address(0);
    CheckSize(RemlockSize, caller);
    if (IsRemoved(RemoveLock)) {
        host::Violation("remove lock removed twice", caller, "IoReleaseRemoveLockAndWaitEx(%p) after an earlier one",
                        static_cast<void*>(RemoveLock));
    }
    if (!ForgetHolder(RemoveLock, Tag, caller, "IoReleaseRemoveLockAndWaitEx")) {
        return;
    }
    __atomic_store_n(&RemoveLock->Common.Removed, TRUE, __ATOMIC_RELEASE);
    InterlockedDecrement(&RemoveLock->Common.IoCount);            // the caller's acquisition
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) > 0) {  // the bias
        KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
    }
    RemoveLockTable& table = Table();
    std::lock_guard guard(table.lock);
    table.locks.erase(RemoveLock);
}

ZORV_EXTERN_C_END
