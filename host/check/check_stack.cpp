// The rules a WDM function or filter driver keeps in a stack the PnP manager
// built (AddDevice was called for its PDO), judged only for device objects
// above the host bus driver's PDO:
// - a PnP request of a minor code that only the bus driver answers is
//   passed down with the status it carries (STATUS_NOT_SUPPORTED);
// - set-power and query-power requests reach the PDO before anyone
//   completes them with success;
// - system control requests reach the PDO unless they are addressed to the
//   device (a WMI provider answers its own);
// - during IRP_MN_REMOVE_DEVICE, each device object of the stack releases its
//   remove lock with IoReleaseRemoveLockAndWaitEx before it is detached or
//   deleted. A device object outside the stack (a port's own named device,
//   deleted later on its own path) is not judged.
//
// Locks: DeviceTableLock and a packet's EntryLock as the I/O manager's, then
// Removals::lock, a leaf (the remove-lock table's lock is taken after it is
// released).
#include "host/io/io.h"

#include <algorithm>
#include <atomic>
#include <map>

namespace host::io {
namespace {

// Minor codes the platform's headers here do not name.
constexpr UCHAR kReservedPnpMinor = 0x0E;
constexpr UCHAR kDeviceEnumerated = 0x19;

// Minor codes that function and filter drivers pass down untouched: only the
// bus driver answers them. Codes the platform does not define are the same.
bool OnlyTheBusAnswers(PIO_STACK_LOCATION stack)
{
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_QUERY_DEVICE_TEXT:
    case kReservedPnpMinor:
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_ID:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case kDeviceEnumerated: return true;
    case IRP_MN_QUERY_DEVICE_RELATIONS: return stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation;
    default: return stack->MinorFunction > kDeviceEnumerated;
    }
}

DeviceRecord* RecordOfLocked(PDEVICE_OBJECT device)
{
    return static_cast<DeviceRecord*>(device->DeviceObjectExtension);
}

StackPosition PositionLocked(PDEVICE_OBJECT device)
{
    DeviceRecord* record = RecordOfLocked(device);
    if (record->bus != nullptr) {
        return StackPosition::Pdo;
    }
    while (record->lower != nullptr) {
        record = RecordOfLocked(record->lower);
        if (record->bus != nullptr) {
            // A stack the PnP manager built: the PDO was plugged in and
            // AddDevice called for it. Devices a test attached by hand to a
            // PDO it never plugged in are not judged, whatever requests the
            // test sends them.
            const bool built = record->reported && record->pnpState != PnpState::Present;
            return built ? StackPosition::AbovePdo : StackPosition::Elsewhere;
        }
    }
    return StackPosition::Elsewhere;
}

// An IRP_MN_REMOVE_DEVICE the PnP manager sent, from its call to the top of
// the stack until that call has returned and the packet has finished.
struct Removal {
    std::vector<PDEVICE_OBJECT> members;  // the device objects above the PDO when it was sent
    bool callReturned = false;
    bool finished = false;
};

struct Removals {
    std::mutex lock;
    std::map<PIRP, Removal> active;
    std::atomic<size_t> count{0};  // lets every finish skip the lock when no removal runs
};

Removals& TheRemovals()
{
    static auto* removals = new Removals;
    return *removals;
}

void* BeginRemoval(PDEVICE_OBJECT top, PIRP irp)
{
    Removal removal;
    {
        std::lock_guard guard(DeviceTableLock());
        for (PDEVICE_OBJECT device = top; RecordOfLocked(device)->bus == nullptr;
             device = RecordOfLocked(device)->lower) {
            removal.members.push_back(device);
        }
    }
    Removals& removals = TheRemovals();
    std::lock_guard guard(removals.lock);
    removals.active[irp] = std::move(removal);
    removals.count++;
    return irp;
}

// With Removals::lock held.
void EndRemovalIfDone(Removals& removals, std::map<PIRP, Removal>::iterator it)
{
    if (it->second.callReturned && it->second.finished) {
        removals.active.erase(it);
        removals.count--;
    }
}

bool BeingRemoved(PDEVICE_OBJECT device)
{
    Removals& removals = TheRemovals();
    if (removals.count == 0) {
        return false;
    }
    std::lock_guard guard(removals.lock);
    for (const auto& [irp, removal] : removals.active) {
        if (std::find(removal.members.begin(), removal.members.end(), device) != removal.members.end()) {
            return true;
        }
    }
    return false;
}

void CheckUnhandledPnpStatus(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION stack, const void* caller)
{
    if (OnlyTheBusAnswers(stack) && irp->IoStatus.Status != STATUS_NOT_SUPPORTED) {
        CheckOrCapture("unhandled PnP request passed down with its status changed", caller,
                       "IofCallDriver(%p, %p): minor code 0x%02x, which only the bus driver answers, carries 0x%08x "
                       "instead of STATUS_NOT_SUPPORTED",
                       static_cast<void*>(device), static_cast<void*>(irp), stack->MinorFunction,
                       static_cast<unsigned>(irp->IoStatus.Status));
    }
}

bool RefusedAsRemoved(NTSTATUS status)
{
    return status == STATUS_DELETE_PENDING || status == STATUS_NO_SUCH_DEVICE;
}

}  // namespace

StackPosition PositionOf(PDEVICE_OBJECT device)
{
    std::lock_guard guard(DeviceTableLock());
    return PositionLocked(device);
}

void* NoteDispatch(PDEVICE_OBJECT device, PIRP irp, const void* caller)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR major = stack->MajorFunction;
    if (major != IRP_MJ_PNP && major != IRP_MJ_POWER && major != IRP_MJ_SYSTEM_CONTROL) {
        return nullptr;
    }
    StackPosition position;
    bool passedDown;  // from a device above, not sent to the top
    {
        std::lock_guard guard(DeviceTableLock());
        position = PositionLocked(device);
        passedDown = device->AttachedDevice != nullptr;
    }
    if (position == StackPosition::Elsewhere) {
        return nullptr;
    }
    if (position == StackPosition::Pdo) {
        std::lock_guard guard(EntryLock(irp));
        EntryOf(irp)->reachedPdo = true;
    } else if (major == IRP_MJ_POWER) {
        NotePowerDispatch(device, irp);
    }
    if (major != IRP_MJ_PNP) {
        return nullptr;
    }
    if (passedDown) {
        CheckUnhandledPnpStatus(device, irp, stack, caller);
        return nullptr;
    }
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE && OwnerOf(irp) == IrpOwner::IoManager) {
        return BeginRemoval(device, irp);
    }
    return nullptr;
}

void NoteCallReturned(void* token)
{
    if (token == nullptr) {
        return;
    }
    Removals& removals = TheRemovals();
    std::lock_guard guard(removals.lock);
    auto it = removals.active.find(static_cast<PIRP>(token));
    it->second.callReturned = true;
    EndRemovalIfDone(removals, it);
}

void NoteFinished(PIRP irp)
{
    Removals& removals = TheRemovals();
    if (removals.count == 0) {
        return;
    }
    std::lock_guard guard(removals.lock);
    auto it = removals.active.find(irp);
    if (it != removals.active.end()) {
        it->second.finished = true;
        EndRemovalIfDone(removals, it);
    }
}

void CheckLeavingStack(PDEVICE_OBJECT device, size_t length, const char* service, const void* caller)
{
    if (!BeingRemoved(device)) {
        return;
    }
    if (const IO_REMOVE_LOCK* lock = UnreleasedRemoveLockIn(device, length)) {
        CheckOrCapture("detached or deleted before its remove lock was released", caller,
                       "%s: device object %p leaves its stack during IRP_MN_REMOVE_DEVICE while its remove lock %p "
                       "has not been released with IoReleaseRemoveLockAndWaitEx",
                       service, static_cast<void*>(device), static_cast<const void*>(lock));
    }
}

void CheckPassedDown(PIRP irp, PIO_STACK_LOCATION stack, const void* caller)
{
    PDEVICE_OBJECT device = stack->DeviceObject;
    if (device == nullptr || PositionOf(device) != StackPosition::AbovePdo) {
        return;
    }
    {
        std::lock_guard guard(EntryLock(irp));
        if (EntryOf(irp)->reachedPdo) {
            return;
        }
    }
    const NTSTATUS status = irp->IoStatus.Status;
    if (stack->MajorFunction == IRP_MJ_POWER) {
        // A query may be vetoed on the way down, and a device that is going
        // away refuses; what succeeds must have been done by the bus driver.
        const bool setOrQuery = stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER;
        if (setOrQuery && NT_SUCCESS(status)) {
            CheckOrCapture("power request not passed down", caller,
                           "IofCompleteRequest(%p): minor code 0x%02x completed with 0x%08x at device %p, above the "
                           "PDO, which never received it",
                           static_cast<void*>(irp), stack->MinorFunction, static_cast<unsigned>(status),
                           static_cast<void*>(device));
        }
        return;
    }
    // Parameters.WMI.ProviderId, the first parameter: the device a WMI request is for.
    const bool forThisDevice = stack->Parameters.Others.Argument1 == device;
    if (!forThisDevice && !RefusedAsRemoved(status)) {
        CheckOrCapture("system control request not forwarded", caller,
                       "IofCompleteRequest(%p): IRP_MJ_SYSTEM_CONTROL for provider %p completed with 0x%08x at "
                       "device %p, above the PDO, which never received it",
                       static_cast<void*>(irp), stack->Parameters.Others.Argument1, static_cast<unsigned>(status),
                       static_cast<void*>(device));
    }
}

}  // namespace host::io
