// Request packets: allocation, reuse and freeing, and the I/O manager's table
// of live packets that the checks of IofCallDriver and IofCompleteRequest use.
#include "host/io/io.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace host::io {
namespace {

constexpr SHORT kIoTypeIrp = 6;
// Freed packets remembered so that a late completion or free names the
// fault instead of touching memory that may already be another packet.
constexpr size_t kRememberedFreedIrps = 4096;

struct Table {
    std::mutex lock;
    std::unordered_map<PIRP, IrpEntry*> live;
    std::unordered_set<PIRP> freed;
    std::deque<PIRP> freedOrder;
};

Table& TheTable()
{
    static Table* table = new Table;  // outlives every static destructor that might free a packet
    return *table;
}

std::string ReportLiveIrps()
{
    Table& table = TheTable();
    std::lock_guard guard(table.lock);
    std::string report;
    for (auto& [irp, entry] : table.live) {
        char line[256];
        snprintf(line, sizeof line, "request packet %p (%s, %d locations, at location %d) allocated by %s\n",
                 static_cast<void*>(irp), entry->owner == IrpOwner::Driver ? "driver's" : "I/O manager's",
                 irp->StackCount, irp->CurrentLocation, SymbolName(entry->allocator).c_str());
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

std::mutex& IrpTableLock()
{
    return TheTable().lock;
}

IrpEntry* EntryOf(PIRP irp)
{
    Table& table = TheTable();
    auto it = table.live.find(irp);
    return it == table.live.end() ? nullptr : it->second;
}

IrpLookup LookUpIrp(PIRP irp)
{
    Table& table = TheTable();
    std::lock_guard guard(table.lock);
    if (table.live.count(irp)) {
        return IrpLookup::Live;
    }
    return table.freed.count(irp) ? IrpLookup::Freed : IrpLookup::Unknown;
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
    const SIZE_T size = IoSizeOfIrp(stackSize);
    auto irp = static_cast<PIRP>(aligned_alloc(16, (size + 15) & ~SIZE_T(15)));
    irp->AllocationFlags = 0;
    InitializeIrp(irp, stackSize);

    auto* entry = new IrpEntry;
    entry->owner = owner;
    entry->allocator = allocator;
    entry->checks.resize(static_cast<size_t>(stackSize));

    Table& table = TheTable();
    std::lock_guard guard(table.lock);
    table.freed.erase(irp);  // the address is a packet again
    table.live.emplace(irp, entry);
    return irp;
}

void SetFinishRoutine(PIRP irp, FinishRoutine finish)
{
    std::lock_guard guard(IrpTableLock());
    IrpEntry* entry = EntryOf(irp);
    entry->finish = std::move(finish);
}

FinishRoutine TakeFinishRoutine(PIRP irp)
{
    std::lock_guard guard(IrpTableLock());
    IrpEntry* entry = EntryOf(irp);
    return entry ? std::exchange(entry->finish, FinishRoutine{}) : FinishRoutine{};
}

IrpOwner OwnerOf(PIRP irp)
{
    std::lock_guard guard(IrpTableLock());
    IrpEntry* entry = EntryOf(irp);
    return entry ? entry->owner : IrpOwner::Driver;
}

size_t LiveIrps()
{
    std::lock_guard guard(IrpTableLock());
    return TheTable().live.size();
}

void FreeIrpAs(PIRP irp, const void* caller, bool byDriver)
{
    RequireLiveIrp(irp, caller, "IoFreeIrp");
    Table& table = TheTable();
    IrpEntry* entry;
    {
        std::lock_guard guard(table.lock);
        entry = EntryOf(irp);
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
        table.live.erase(irp);
        table.freed.insert(irp);
        table.freedOrder.push_back(irp);
        if (table.freedOrder.size() > kRememberedFreedIrps) {
            table.freed.erase(table.freedOrder.front());
            table.freedOrder.pop_front();
        }
    }
    delete entry;
    free(irp);
}

void FreeIrp(PIRP irp)
{
    FreeIrpAs(irp, __builtin_return_address(0), false);
}

void ReuseIrpAs(PIRP irp, NTSTATUS status, const void* caller)
{
    RequireLiveIrp(irp, caller, "IoReuseIrp");
    {
        std::lock_guard guard(IrpTableLock());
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
    std::lock_guard guard(IrpTableLock());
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
    std::lock_guard guard(IrpTableLock());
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
    std::lock_guard guard(IrpTableLock());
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
