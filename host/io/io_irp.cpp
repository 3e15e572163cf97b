// Request packets: allocation, reuse and freeing, and the I/O manager's table
// of packets that the checks of IofCallDriver and IofCompleteRequest use.
//
// A packet lives in a block with its entry (the host's bookkeeping) before
// it. Blocks are never given back to the C heap: a freed one waits in its
// freeing thread's quarantine, so that a late completion or free of it
// names the fault (its state says freed), then serves a later packet of the
// same size. The table is the set of block addresses, filled once per block
// and read without a lock; an entry has a lock of its own. So the hot path
// (allocate, call, complete, free) takes no lock the threads share and
// allocates nothing once the blocks exist.
#include "host/io/io.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZORV_POISON(begin, size) ASAN_POISON_MEMORY_REGION(begin, size)
#define ZORV_UNPOISON(begin, size) ASAN_UNPOISON_MEMORY_REGION(begin, size)
#else
#define ZORV_POISON(begin, size) ((void)(begin), (void)(size))
#define ZORV_UNPOISON(begin, size) ((void)(begin), (void)(size))
#endif

namespace host::io {
namespace {

constexpr SHORT kIoTypeIrp = 6;
// Freed packets each thread keeps as freed before their blocks serve again.
constexpr size_t kQuarantinedPerThread = 1024;
// Free blocks a thread keeps of one size before it hands a batch to the
// depot, and takes from it when it has none: threads that only free
// (completions) feed threads that only allocate (callers).
constexpr size_t kBatch = 32;
constexpr size_t kStackSizes = 128;  // a CHAR's positive values
// Slots of the table of blocks: more than the blocks any run makes.
constexpr size_t kTableBits = 18;
constexpr size_t kTableSlots = size_t(1) << kTableBits;

enum class BlockState : uint8_t { Live, Freed };

struct IrpBlock {
    LeanLock lock;  // guards entry; a leaf
    IrpEntry entry;
    std::atomic<BlockState> state{BlockState::Freed};
    CHAR stackSize = 0;
};
constexpr size_t kHeaderSize = (sizeof(IrpBlock) + 15) & ~size_t(15);

PIRP IrpOf(IrpBlock* block)
{
    return reinterpret_cast<PIRP>(reinterpret_cast<char*>(block) + kHeaderSize);
}

// Only for an address the table holds.
IrpBlock* BlockOf(PIRP irp)
{
    return reinterpret_cast<IrpBlock*>(reinterpret_cast<char*>(irp) - kHeaderSize);
}

// ---------------------------------------------------------------- the table of blocks
// Open addressing, insert only (blocks are never freed): a reader sees a
// slot either empty or holding its block for good.
std::atomic<PIRP>* Slots()
{
    static auto* slots = new std::atomic<PIRP>[kTableSlots]();
    return slots;
}

size_t SlotOf(PIRP irp)
{
    return size_t((uint64_t(reinterpret_cast<uintptr_t>(irp)) >> 4) * 0x9E3779B97F4A7C15ull >> (64 - kTableBits));
}

void Register(PIRP irp)
{
    std::atomic<PIRP>* slots = Slots();
    for (size_t n = 0, i = SlotOf(irp); n < kTableSlots; n++, i = (i + 1) % kTableSlots) {
        PIRP expected = nullptr;
        if (slots[i].compare_exchange_strong(expected, irp, std::memory_order_release, std::memory_order_acquire)) {
            return;
        }
    }
    Violation("too many request packets", nullptr, "more than %zu request packets exist at once", kTableSlots);
}

bool Registered(PIRP irp)
{
    std::atomic<PIRP>* slots = Slots();
    for (size_t n = 0, i = SlotOf(irp); n < kTableSlots; n++, i = (i + 1) % kTableSlots) {
        PIRP held = slots[i].load(std::memory_order_acquire);
        if (held == irp) {
            return true;
        }
        if (held == nullptr) {
            return false;
        }
    }
    return false;
}

std::atomic<size_t> gLiveIrps{0};

// ---------------------------------------------------------------- free blocks
struct FreeBlocks {
    std::array<std::vector<IrpBlock*>, kStackSizes> bySize;
};

// Batches between threads; taken once per kBatch packets at most.
struct Depot {
    LeanLock lock;
    FreeBlocks blocks;
};
Depot& TheDepot()
{
    static auto* depot = new Depot;  // outlives every thread's cache
    return *depot;
}

class ThreadCache {
public:
    ~ThreadCache()
    {
        Depot& depot = TheDepot();
        std::lock_guard guard(depot.lock);
        for (size_t i = 0; i < mQuarantined; i++) {
            IrpBlock* block = mQuarantine[(mOldest + i) % kQuarantinedPerThread];
            depot.blocks.bySize[static_cast<size_t>(block->stackSize)].push_back(block);
        }
        for (size_t size = 0; size < kStackSizes; size++) {
            auto& mine = mFree.bySize[size];
            depot.blocks.bySize[size].insert(depot.blocks.bySize[size].end(), mine.begin(), mine.end());
        }
    }

    IrpBlock* Take(CHAR stackSize)
    {
        auto& mine = mFree.bySize[static_cast<size_t>(stackSize)];
        if (mine.empty()) {
            Depot& depot = TheDepot();
            std::lock_guard guard(depot.lock);
            auto& shared = depot.blocks.bySize[static_cast<size_t>(stackSize)];
            const size_t count = shared.size() < kBatch ? shared.size() : kBatch;
            mine.insert(mine.end(), shared.end() - static_cast<ptrdiff_t>(count), shared.end());
            shared.resize(shared.size() - count);
        }
        if (mine.empty()) {
            return nullptr;
        }
        IrpBlock* block = mine.back();
        mine.pop_back();
        return block;
    }

    void Quarantine(IrpBlock* block)
    {
        if (mQuarantined == kQuarantinedPerThread) {
            Release(mQuarantine[mOldest]);
            mOldest = (mOldest + 1) % kQuarantinedPerThread;
            mQuarantined--;
        }
        mQuarantine[(mOldest + mQuarantined) % kQuarantinedPerThread] = block;
        mQuarantined++;
    }

private:
    void Release(IrpBlock* block)
    {
        auto& mine = mFree.bySize[static_cast<size_t>(block->stackSize)];
        mine.push_back(block);
        if (mine.size() >= 2 * kBatch) {
            Depot& depot = TheDepot();
            std::lock_guard guard(depot.lock);
            auto& shared = depot.blocks.bySize[static_cast<size_t>(block->stackSize)];
            shared.insert(shared.end(), mine.end() - static_cast<ptrdiff_t>(kBatch), mine.end());
            mine.resize(mine.size() - kBatch);
        }
    }

    std::array<IrpBlock*, kQuarantinedPerThread> mQuarantine{};
    size_t mOldest = 0;
    size_t mQuarantined = 0;
    FreeBlocks mFree;
};

ThreadCache& Cache()
{
    static thread_local ThreadCache cache;
    return cache;
}

IrpBlock* NewBlock(CHAR stackSize)
{
    const SIZE_T size = kHeaderSize + IoSizeOfIrp(stackSize);
    void* memory = aligned_alloc(16, (size + 15) & ~SIZE_T(15));
    auto* block = new (memory) IrpBlock;
    block->stackSize = stackSize;
    block->entry.checks.resize(static_cast<size_t>(stackSize));
    Register(IrpOf(block));
    return block;
}

std::string ReportLiveIrps()
{
    std::string report;
    std::atomic<PIRP>* slots = Slots();
    for (size_t i = 0; i < kTableSlots; i++) {
        PIRP irp = slots[i].load(std::memory_order_acquire);
        if (irp == nullptr) {
            continue;
        }
        IrpBlock* block = BlockOf(irp);
        std::lock_guard guard(block->lock);
        if (block->state.load(std::memory_order_relaxed) != BlockState::Live) {
            continue;
        }
        char line[256];
        snprintf(line, sizeof line, "request packet %p (%s, %d locations, at location %d) allocated by %s\n",
                 static_cast<void*>(irp), block->entry.owner == IrpOwner::Driver ? "driver's" : "I/O manager's",
                 irp->StackCount, irp->CurrentLocation, SymbolName(block->entry.allocator).c_str());
        report += line;
    }
    return report;
}

void EnsureLeakReporter()
{
    static const bool registered = (RegisterLeakReporter("request packets", ReportLiveIrps), true);
    (void)registered;
}

void InitializeIrp(PIRP irp, CHAR stackSize)
{
    const SIZE_T size = IoSizeOfIrp(stackSize);
    UCHAR allocationFlags = irp->AllocationFlags;
    memset(irp, 0, size);
    irp->Type = kIoTypeIrp;
    irp->Size = static_cast<USHORT>(size);
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->AllocationFlags = allocationFlags;
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

}  // namespace

LeanLock& EntryLock(PIRP irp)
{
    return BlockOf(irp)->lock;
}

IrpEntry* EntryOf(PIRP irp)
{
    IrpBlock* block = BlockOf(irp);
    return block->state.load(std::memory_order_relaxed) == BlockState::Live ? &block->entry : nullptr;
}

IrpLookup LookUpIrp(PIRP irp)
{
    if (!Registered(irp)) {
        return IrpLookup::Unknown;
    }
    return BlockOf(irp)->state.load(std::memory_order_acquire) == BlockState::Live ? IrpLookup::Live : IrpLookup::Freed;
}

void RequireLiveIrp(PIRP irp, const void* caller, const char* service)
{
    switch (LookUpIrp(irp)) {
    case IrpLookup::Live: return;
    case IrpLookup::Freed:
        Violation("request packet used after it was freed", caller, "%s(%p): the packet was freed", service,
                  static_cast<void*>(irp));
    case IrpLookup::Unknown:
        Violation("not a request packet", caller, "%s(%p): no packet was allocated there", service,
                  static_cast<void*>(irp));
    }
}

PIRP AllocateIrp(CHAR stackSize, IrpOwner owner, const void* allocator)
{
    EnsureLeakReporter();
    if (stackSize < 0) {
        Violation("invalid stack size", allocator, "a request packet of %d stack locations", stackSize);
    }
    IrpBlock* block = Cache().Take(stackSize);
    if (block == nullptr) {
        block = NewBlock(stackSize);
    }
    PIRP irp = IrpOf(block);
    ZORV_UNPOISON(irp, IoSizeOfIrp(stackSize));
    irp->AllocationFlags = 0;
    InitializeIrp(irp, stackSize);
    {
        std::lock_guard guard(block->lock);
        IrpEntry& entry = block->entry;
        entry.owner = owner;
        entry.allocator = allocator;
        entry.finish = nullptr;
        for (LocationCheck& check : entry.checks) {
            check = LocationCheck{};
        }
        entry.frames = nullptr;
        entry.reachedPdo = false;
        entry.powerHolders.clear();
        block->state.store(BlockState::Live, std::memory_order_release);
    }
    gLiveIrps.fetch_add(1, std::memory_order_relaxed);
    return irp;
}

void SetFinishRoutine(PIRP irp, FinishRoutine finish)
{
    std::lock_guard guard(EntryLock(irp));
    IrpEntry* entry = EntryOf(irp);
    entry->finish = std::move(finish);
}

FinishRoutine TakeFinishRoutine(PIRP irp)
{
    std::lock_guard guard(EntryLock(irp));
    IrpEntry* entry = EntryOf(irp);
    return entry ? std::exchange(entry->finish, FinishRoutine{}) : FinishRoutine{};
}

IrpOwner OwnerOf(PIRP irp)
{
    if (!Registered(irp)) {
        return IrpOwner::Driver;
    }
    std::lock_guard guard(EntryLock(irp));
    IrpEntry* entry = EntryOf(irp);
    return entry ? entry->owner : IrpOwner::Driver;
}

size_t LiveIrps()
{
    return gLiveIrps.load(std::memory_order_relaxed);
}

void FreeIrpAs(PIRP irp, const void* caller, bool byDriver)
{
    RequireLiveIrp(irp, caller, "IoFreeIrp");
    IrpBlock* block = BlockOf(irp);
    FinishRoutine finish;
    {
        std::lock_guard guard(block->lock);
        IrpEntry* entry = EntryOf(irp);
        if (entry == nullptr) {
            Violation("request packet used after it was freed", caller, "IoFreeIrp(%p): the packet was freed",
                      static_cast<void*>(irp));
        }
        if (byDriver && entry->owner != IrpOwner::Driver) {
            Violation("request packet freed by a driver that did not allocate it", caller,
                      "IoFreeIrp(%p): the I/O manager built this packet", static_cast<void*>(irp));
        }
        if (entry->frames != nullptr) {
            Violation("request packet freed while a driver still handles it", caller,
                      "IoFreeIrp(%p): a dispatch routine at location %d has not returned and the packet has not "
                      "completed there",
                      static_cast<void*>(irp), entry->frames->location);
        }
        finish = std::move(entry->finish);
        entry->finish = nullptr;
        block->state.store(BlockState::Freed, std::memory_order_release);
    }
    gLiveIrps.fetch_sub(1, std::memory_order_relaxed);
    ZORV_POISON(irp, IoSizeOfIrp(block->stackSize));
    Cache().Quarantine(block);
}

void FreeIrp(PIRP irp)
{
    FreeIrpAs(irp, __builtin_return_address(0), false);
}

void ReuseIrpAs(PIRP irp, NTSTATUS status, const void* caller)
{
    RequireLiveIrp(irp, caller, "IoReuseIrp");
    {
        std::lock_guard guard(EntryLock(irp));
        IrpEntry* entry = EntryOf(irp);
        if (entry->frames != nullptr) {
            Violation("request packet reused while a driver still handles it", caller,
                      "IoReuseIrp(%p): a dispatch routine at location %d has not returned", static_cast<void*>(irp),
                      entry->frames->location);
        }
        for (LocationCheck& check : entry->checks) {
            check = LocationCheck{};
        }
    }
    InitializeIrp(irp, irp->StackCount);
    irp->IoStatus.Status = status;
}

// ---------------------------------------------------------------- pending bookkeeping
void PushFrame(PIRP irp, CallFrame* frame)
{
    std::lock_guard guard(EntryLock(irp));
    IrpEntry* entry = EntryOf(irp);
    frame->next = entry->frames;
    entry->frames = frame;
}

namespace {

void Unlink(IrpEntry* entry, CallFrame* frame)
{
    for (CallFrame** link = &entry->frames; *link != nullptr; link = &(*link)->next) {
        if (*link == frame) {
            *link = frame->next;
            return;
        }
    }
}

PendingVerdict Judge(bool returnedPending, bool marked)
{
    if (returnedPending && !marked) {
        return PendingVerdict::PendingWithoutMark;
    }
    if (!returnedPending && marked) {
        return PendingVerdict::MarkWithoutPending;
    }
    return PendingVerdict::Consistent;
}

}  // namespace

PendingVerdict PopFrame(PIRP irp, CallFrame* frame, NTSTATUS returned)
{
    // The block outlives the packet: its lock is there even when the
    // completion passed the location and the packet is gone.
    std::lock_guard guard(EntryLock(irp));
    const bool returnedPending = returned == STATUS_PENDING;
    if (frame->walked) {
        // The completion passed this location first; the packet may be gone.
        return Judge(returnedPending, frame->markedAtWalk);
    }
    IrpEntry* entry = EntryOf(irp);
    Unlink(entry, frame);
    LocationCheck& check = entry->checks[static_cast<size_t>(frame->location - 1)];
    if (returnedPending) {
        check.pendingReturnedBy = frame->routine;
    } else {
        check.otherReturnedBy = frame->routine;
        check.otherStatus = returned;
    }
    return PendingVerdict::Consistent;
}

PendingVerdict NoteLocationCompleted(PIRP irp, CHAR location, bool marked, const void** routine, NTSTATUS* returned)
{
    std::lock_guard guard(EntryLock(irp));
    IrpEntry* entry = EntryOf(irp);
    for (CallFrame** link = &entry->frames; *link != nullptr;) {
        CallFrame* frame = *link;
        if (frame->location == location) {
            frame->walked = true;
            frame->markedAtWalk = marked;
            *link = frame->next;
        } else {
            link = &frame->next;
        }
    }
    LocationCheck& check = entry->checks[static_cast<size_t>(location - 1)];
    LocationCheck seen = check;
    check = LocationCheck{};
    if (!marked && seen.pendingReturnedBy != nullptr) {
        *routine = seen.pendingReturnedBy;
        return PendingVerdict::PendingWithoutMark;
    }
    if (marked && seen.otherReturnedBy != nullptr) {
        *routine = seen.otherReturnedBy;
        *returned = seen.otherStatus;
        return PendingVerdict::MarkWithoutPending;
    }
    return PendingVerdict::Consistent;
}

}  // namespace host::io

using namespace host::io;

ZORV_EXTERN_C_BEGIN

PIRP IoAllocateIrp(CHAR StackSize, BOOLEAN ChargeQuota)
{
    const void* caller = __builtin_return_address(0);
    if (host::ShouldFail("IoAllocateIrp")) {
        return nullptr;
    }
    return AllocateIrp(StackSize, IrpOwner::Driver, caller);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Status)
{
    ReuseIrpAs(Irp, Status, __builtin_return_address(0));
}

VOID IoFreeIrp(PIRP Irp)
{
    FreeIrpAs(Irp, __builtin_return_address(0), true);
}

ZORV_EXTERN_C_END
