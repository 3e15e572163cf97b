// The I/O manager's internal contract: request packets and the bookkeeping
// of their checks, device records, file objects, the requests the host
// builds itself (PnP, power, user API), the host bus driver and the loader.
// Tests and tools use host/host_io.h.
//
// Locks of the I/O manager; none is held while a driver routine runs:
//   the PnP lock (LockPnp: a synchronization KEVENT, so a thread waiting for
//     it is blocked for the virtual clock; PASSIVE_LEVEL; held across the PnP
//     requests of one operation, never while waiting for anything else; a
//     system power transition's lock, pnp_power.cpp, comes before it)
//   the cancel spin lock (IoAcquireCancelSpinLock; a kernel spin lock,
//     DISPATCH_LEVEL; held only into a cancel routine, which releases it)
//   the table locks below (LeanLock or std::mutex, each a leaf: nothing else is taken,
//     no driver is called, no wait is made while one is held):
//     DeviceTableLock: device names, attachment pointers, drivers' device
//       lists, open-file counts, PnP states, power records
//     EntryLock: one packet's entry (finish routine, pending bookkeeping,
//       the checks' records); the set of packets itself takes no lock
//     and the private locks of the remove-lock, MDL, file and loader tables
#pragma once

#include "host/core/core.h"
#include "host/core/lean_lock.h"
#include "host/io/host_io.h"
#include "host/reg/host_reg.h"
#include "host/reg/registry.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace host::io {

// ---------------------------------------------------------------- request packets
// Who finishes a packet that completes past its last stack location.
enum class IrpOwner : uint8_t {
    Driver,     // IoAllocateIrp: must never reach the top; its completion routine takes it back
    IoManager,  // built by the host (user API, PnP, power): finished by its finish routine
};

// What the I/O manager does when a host-built packet reaches the top: the
// user API copies buffered output back, releases the file object and
// signals; PnP and power signal a waiter or call a completion function.
// Runs on the completer's thread at its IRQL (up to DISPATCH_LEVEL); it may
// free the packet.
using FinishRoutine = std::function<void(PIRP irp)>;

// Allocates a packet of stackSize locations, initialised as IoAllocateIrp
// does. Host-built packets (owner IoManager) are not fault-injected.
PIRP AllocateIrp(CHAR stackSize, IrpOwner owner, const void* allocator);
void SetFinishRoutine(PIRP irp, FinishRoutine finish);
FinishRoutine TakeFinishRoutine(PIRP irp);  // leaves none behind
IrpOwner OwnerOf(PIRP irp);
size_t LiveIrps();
void FreeIrp(PIRP irp);  // for the host's own packets
void FreeIrpAs(PIRP irp, const void* caller, bool byDriver);
void ReuseIrpAs(PIRP irp, NTSTATUS status, const void* caller);

// Stops the test unless irp is a live packet: "request packet used after it
// was freed" or "not a request packet", naming the service and its caller.
void RequireLiveIrp(PIRP irp, const void* caller, const char* service);
enum class IrpLookup { Live, Freed, Unknown };
IrpLookup LookUpIrp(PIRP irp);

// The pending rule: a dispatch routine returns STATUS_PENDING exactly when
// its stack location is marked pending by the time the completion passes
// that location. Either event can come first, on different threads, so each
// IofCallDriver call keeps a frame on its own stack that the completion walk
// marks (the packet may be freed before the call returns), and a call that
// returns first leaves what it returned in the packet's per-location record.
struct CallFrame {
    CallFrame* next = nullptr;
    CHAR location = 0;
    const void* routine = nullptr;  // the dispatch routine called
    bool walked = false;            // the completion passed the location
    bool markedAtWalk = false;      // SL_PENDING_RETURNED when it did
};
struct LocationCheck {
    const void* pendingReturnedBy = nullptr;  // a dispatch routine returned STATUS_PENDING here
    const void* otherReturnedBy = nullptr;    // one returned something else
    NTSTATUS otherStatus = 0;
};
// A device of a PnP stack above its PDO that was given a power request
// while the platform version needs PoStartNextPowerIrp (check_power.cpp).
struct PowerHolder {
    PDEVICE_OBJECT device = nullptr;
    CHAR location = 0;
    const void* routine = nullptr;  // its dispatch routine, named in the report
    bool startedNext = false;       // PoStartNextPowerIrp called while its location was current
};
struct IrpEntry {
    IrpOwner owner = IrpOwner::Driver;
    const void* allocator = nullptr;
    FinishRoutine finish;
    std::vector<LocationCheck> checks;  // index: location - 1
    CallFrame* frames = nullptr;        // calls in progress whose location the completion has not passed
    bool reachedPdo = false;            // dispatched at a PDO of the host's bus driver
    std::vector<PowerHolder> powerHolders;
};
enum class PendingVerdict { Consistent, PendingWithoutMark, MarkWithoutPending };

// The lock of a packet's entry (irp must be a packet, live or freed: its
// block stays); EntryOf with it held, null when the packet is not live.
LeanLock& EntryLock(PIRP irp);
IrpEntry* EntryOf(PIRP irp);
void PushFrame(PIRP irp, CallFrame* frame);
PendingVerdict PopFrame(PIRP irp, CallFrame* frame, NTSTATUS returned);
// The completion walk reached location with its pending mark: frames there
// are told, and what earlier returns left is judged (routine and status of
// an inconsistent return come back).
PendingVerdict NoteLocationCompleted(PIRP irp, CHAR location, bool marked, const void** routine, NTSTATUS* returned);

// The services themselves, with the caller to name in a report.
NTSTATUS CallDriver(PDEVICE_OBJECT device, PIRP irp, const void* caller);
void CompleteRequest(PIRP irp, const void* caller);
BOOLEAN CancelIrp(PIRP irp, const void* caller);
// A routine the host called (AddDevice, DriverEntry, DriverUnload) must
// return at the IRQL it was called at.
void CheckReturnIrql(const void* routine, KIRQL irql, const char* what);

// ---------------------------------------------------------------- rules of request handling (check_*.cpp)
// Where a device object sits: in a stack the PnP manager built (above the
// host bus driver's PDO once AddDevice was called for it, or the PDO itself)
// or anywhere else (stacks tests build by hand, a port's own named device). The PnP, power and system
// control rules judge only devices above a PDO: what a WDM function or
// filter driver must do.
enum class StackPosition { Elsewhere, Pdo, AbovePdo };
StackPosition PositionOf(PDEVICE_OBJECT device);  // takes DeviceTableLock
// IofCallDriver is about to call device's dispatch routine for the packet
// (its location is current and points at device); returns a token for
// CallReturned (the packet may be gone by then).
void* NoteDispatch(PDEVICE_OBJECT device, PIRP irp, const void* caller);
void NoteCallReturned(void* token);
// IofCallDriver and IofCompleteRequest run at DISPATCH_LEVEL at most.
void CheckRequestIrql(const char* service, PIRP irp, const void* caller);
// IofCompleteRequest's checks before the walk: a final status, and whether
// a power or system control request reached the PDO as it must.
void CheckCompletion(PIRP irp, const void* caller);
void CheckPassedDown(PIRP irp, PIO_STACK_LOCATION stack, const void* caller);
// A power request reaches a device above a PDO (check_power.cpp).
void NotePowerDispatch(PDEVICE_OBJECT device, PIRP irp);
// The completion walk is passing location: the power rule of each device
// given the packet there.
void CheckLocationLeft(PIRP irp, CHAR location);
// A packet the I/O manager built has reached the top of its stack.
void NoteFinished(PIRP irp);
// PoStartNextPowerIrp for the packet's current location.
void NoteStartNextPowerIrp(PIRP irp);
// A device object leaves its stack (IoDetachDevice) or goes (IoDeleteDevice):
// during an IRP_MN_REMOVE_DEVICE of its stack, its remove lock must have been
// released with IoReleaseRemoveLockAndWaitEx. block, length: the device
// object's memory, where its remove lock lives.
void CheckLeavingStack(PDEVICE_OBJECT device, size_t length, const char* service, const void* caller);
// A remove lock inside memory that IoReleaseRemoveLockAndWaitEx has not
// released (initialised and still in use), or null.
const IO_REMOVE_LOCK* UnreleasedRemoveLockIn(const void* begin, size_t length);

// How a request's data travels: reads and writes as the top device object's
// flags say, device controls as the method in their code says.
enum class Transfer { Buffered, Direct, Neither };
Transfer TransferOf(PDEVICE_OBJECT top);
Transfer ControlTransfer(ULONG code);

// Builds a packet for the top of a stack, its first location filled with
// major and minor code, IoStatus.Status = initialStatus.
PIRP BuildIrp(PDEVICE_OBJECT top, UCHAR major, UCHAR minor, NTSTATUS initialStatus);
// Sends a host-built packet and blocks (a dispatcher wait, PASSIVE_LEVEL)
// until it has reached the top; returns IoStatus.Status. The packet stays
// the caller's to read and free.
NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp);

// MDLs: a driver's (fault-injectable at IoAllocateMdl) or the I/O manager's
// own over a caller's buffer, locked as probing would leave it.
PMDL AllocateMdl(PVOID address, ULONG length, BOOLEAN secondary, PIRP irp, const void* allocator);
PMDL LockedMdlFor(PVOID address, ULONG length);
void FreeMdl(PMDL mdl, const void* caller);

// Remove locks inside memory that goes away are forgotten.
void ForgetRemoveLocksIn(const void* begin, size_t length);

// ---------------------------------------------------------------- device records
enum class PnpState : uint8_t {
    // The state of the stack above a PDO. Changed only by SetPnpState
    // (pnp_manager.cpp) and, for a bare PDO, DeletePdo:
    //   Present -> Added (AddDevice succeeded) -> Started (START succeeded)
    //   Present -> Failed (AddDevice or START failed; after a failed START the stack got REMOVE)
    //   Started | Added -> SurpriseRemoved (unplugged)
    //   SurpriseRemoved -> Removed (REMOVE, once no file object is open)
    //   Present | Failed -> Removed (unplugged without a started driver)
    //   Failed | Removed -> Added (Plug again while the device is still present)
    //   Started -> Removed (disabled: query-remove, remove; the PDO stays while plugged)
    //   Started -> Failed (a rebalance whose restart failed; the stack got REMOVE)
    // A rebalance (query-stop, stop, start) and the cancelled queries leave
    // Started as it was; the PnP lock keeps the stack's state from being seen
    // between their requests.
    Present,
    Added,
    Started,
    Failed,
    SurpriseRemoved,
    Removed,
};

// The I/O manager's record of one device object (DeviceObjectExtension).
// Fields other than the constant ones are guarded by DeviceTableLock.
struct DeviceRecord {
    PDEVICE_OBJECT device = nullptr;
    ULONG extensionSize = 0;
    const void* creator = nullptr;   // IoCreateDevice's caller, for the leak report
    std::u16string name;             // empty when unnamed, and once IoDeleteDevice took it
    PDEVICE_OBJECT lower = nullptr;  // what IoAttachDeviceToDeviceStack attached it to
    bool deleted = false;            // IoDeleteDevice called; memory stays while referenced
    POWER_STATE systemPower{};       // PoSetPowerState's record
    POWER_STATE devicePower{};
    // PDOs of the host bus driver only (bus and node constant once set).
    std::shared_ptr<BusDevice> bus;
    DevNode* node = nullptr;
    PnpState pnpState = PnpState::Present;
    bool plugged = false;                // the bus reports the device present
    bool reported = false;               // Plug has seen it: a driver loaded later may be given it
    DEVICE_CAPABILITIES capabilities{};  // the answer to the last IRP_MN_QUERY_CAPABILITIES
    // Bus relations (pnp_relations.cpp), guarded by DeviceTableLock, changed
    // under the PnP lock: the PDO whose stack reported this one, and the PDOs
    // this stack reported, each referenced until this stack's removal.
    PDEVICE_OBJECT parent = nullptr;
    std::vector<PDEVICE_OBJECT> children;
    bool relationsInvalid = false;  // InvalidateBusRelations: ask the stack at the end of the operation
};

LeanLock& DeviceTableLock();
DeviceRecord* RecordOf(PDEVICE_OBJECT device);  // null for what is no device object; takes the lock
std::vector<PDEVICE_OBJECT> AllDevices();
size_t LiveDevices();
PDEVICE_OBJECT AttachedTop(PDEVICE_OBJECT device);           // with DeviceTableLock held
PDEVICE_OBJECT StackBottom(PDEVICE_OBJECT device);           // with DeviceTableLock held
PDEVICE_OBJECT TopOfStackReferenced(PDEVICE_OBJECT device);  // IoGetAttachedDeviceReference's work
PDEVICE_OBJECT FindNamedDevice(std::u16string_view name);    // referenced, or null

NTSTATUS CreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING deviceName, DEVICE_TYPE type,
                      ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* result, const void* caller);
void DeleteDevice(PDEVICE_OBJECT device, const void* caller);

// ---------------------------------------------------------------- file objects
// Open files are counted per device object (DEVICE_OBJECT.ReferenceCount, as
// the I/O manager keeps it); a stack has no open file when every device
// object from its PDO up counts zero.
PFILE_OBJECT OpenFileOn(PDEVICE_OBJECT device, NTSTATUS* status);
// Drops the handle's reference (handle) or a request's, on the requester's
// thread: when it is the last, IRP_MJ_CLOSE is sent right here.
void ReleaseFileOnRequesterThread(PFILE_OBJECT file, bool handle);
bool StackHasOpenFiles(PDEVICE_OBJECT pdo);
bool StackHasOpenFilesLocked(PDEVICE_OBJECT pdo);  // with DeviceTableLock held
// The last file object of a stack has closed: a removal waiting for that
// goes on, on the closer's thread.
void LastFileClosed(PDEVICE_OBJECT pdo);

// ---------------------------------------------------------------- PnP, bus, loader
void LockPnp();
void UnlockPnp();
bool PnpLockHeldHere();  // the calling thread holds the PnP lock
// With the PnP lock held. A PnP request to the top of the PDO's stack,
// carrying STATUS_NOT_SUPPORTED as the platform starts them; its status.
NTSTATUS SendPnpLocked(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup);
void SetPnpState(DeviceRecord* record, PnpState state);
PnpState PnpStateOf(DeviceRecord* record);
// IRP_MN_REMOVE_DEVICE to the whole stack, state Removed.
void RemoveLocked(PDEVICE_OBJECT pdo, DeviceRecord* record);
// IRP_MN_START_DEVICE: Started, or Failed with the stack taken down (REMOVE).
bool StartStackLocked(PDEVICE_OBJECT pdo, DeviceRecord* record);
Arrival StartDevice(PDEVICE_OBJECT pdo);  // AddDevice, START, QUERY_CAPABILITIES; PnP lock held
void StartDriverlessDevices(PDRIVER_OBJECT driver);
// pnp_relations.cpp, with the PnP lock held. The stack asked for it: its bus
// relations queried, new children started, children no longer reported unplugged.
void ReportRelationsLocked(PDEVICE_OBJECT pdo);
// The device has gone: children first, each surprise-removed and removed once ready.
void UnplugLocked(PDEVICE_OBJECT pdo);
// No file open on the stack and every child removed: the stack may be removed.
bool ReadyForRemovalLocked(PDEVICE_OBJECT pdo);
// A stack was removed: its parent's removal, waiting for it, goes on.
void ChildRemovedLocked(PDEVICE_OBJECT child);
// Removes the children still there and drops the references on all of them.
void RemoveChildrenLocked(PDEVICE_OBJECT pdo);
bool SubtreeHasOpenFiles(PDEVICE_OBJECT pdo);

PDRIVER_OBJECT BusDriverObject();
void DeletePdoObject(PDEVICE_OBJECT pdo);  // the bus driver lets a PDO go

PDRIVER_OBJECT CreateDriverObject(std::u16string_view serviceName);
PDRIVER_OBJECT MatchDriver(const std::vector<std::u16string>& hardwareIds,
                           const std::vector<std::u16string>& compatibleIds);

// The default MajorFunction entry of every driver object.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp);

// ---------------------------------------------------------------- helpers
// Runs a body on the I/O manager's worker thread at PASSIVE_LEVEL, in order
// (closes after a last reference dropped at DISPATCH_LEVEL, requested power
// packets).
void QueueIoWork(std::function<void()> body);

// Names compare as the registry's do; reports print them with host::Utf8.
using reg::EqualNoCase;

}  // namespace host::io
