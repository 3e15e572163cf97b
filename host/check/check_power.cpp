// PoStartNextPowerIrp, where the platform version needs it (before 6.0):
// each device above a PDO that is given a power request calls it while its
// own stack location is current (before it skips or copies the location, or
// in its completion routine), so that the power manager may send that
// device the next power request. The rule is judged when the completion
// walk leaves the device's location; from 6.0 on the call does nothing.
#include "host/io/io.h"
#include "host/sched/sched.h"

namespace host::io {
namespace {

bool NeedsStartNextPowerIrp()
{
    return !OsVersionAtLeast(6, 0);
}

}  // namespace

void NotePowerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    if (!NeedsStartNextPowerIrp()) {
        return;
    }
    const void* routine = reinterpret_cast<const void*>(device->DriverObject->MajorFunction[IRP_MJ_POWER]);
    std::lock_guard guard(EntryLock(irp));
    EntryOf(irp)->powerHolders.push_back({device, irp->CurrentLocation, routine, false});
}

void NoteStartNextPowerIrp(PIRP irp)
{
    if (irp->CurrentLocation > irp->StackCount) {
        return;  // no location of a driver is current
    }
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    std::lock_guard guard(EntryLock(irp));
    for (PowerHolder& holder : EntryOf(irp)->powerHolders) {
        if (holder.device == device && holder.location == irp->CurrentLocation) {
            holder.startedNext = true;
        }
    }
}

void CheckLocationLeft(PIRP irp, CHAR location)
{
    std::vector<PowerHolder> left;
    {
        std::lock_guard guard(EntryLock(irp));
        std::vector<PowerHolder>& holders = EntryOf(irp)->powerHolders;
        for (auto it = holders.begin(); it != holders.end();) {
            if (it->location == location) {
                left.push_back(*it);
                it = holders.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const PowerHolder& holder : left) {
        if (!holder.startedNext) {
            CheckOrCapture("PoStartNextPowerIrp missing", holder.routine,
                           "power request %p completed past device %p (location %d) without PoStartNextPowerIrp "
                           "while that location was current; this platform version needs it",
                           static_cast<void*>(irp), static_cast<void*>(holder.device), location);
        }
    }
}

}  // namespace host::io
