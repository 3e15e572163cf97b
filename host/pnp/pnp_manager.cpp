// The PnP manager's basic device lifecycle: a device appears (PDO, AddDevice
// of the matching driver, IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES)
// and disappears (IRP_MN_SURPRISE_REMOVAL, then IRP_MN_REMOVE_DEVICE once no
// file object is open on its stack and its children are removed). One PnP
// operation runs at a time.
#include "host/io/io.h"
#include "host/pnp/devnode.h"

#include <atomic>

namespace host::io {
namespace {

KEVENT* PnpLockEvent()
{
    static KEVENT* event = [] {
        auto* e = new KEVENT;
        KeInitializeEvent(e, SynchronizationEvent, TRUE);
        return e;
    }();
    return event;
}

}  // namespace

// The one place a stack's PnP state changes; the transitions are listed with PnpState.
void SetPnpState(DeviceRecord* record, PnpState state)
{
    std::lock_guard guard(DeviceTableLock());
    record->pnpState = state;
}

PnpState PnpStateOf(DeviceRecord* record)
{
    std::lock_guard guard(DeviceTableLock());
    return record->pnpState;
}

NTSTATUS SendPnpLocked(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup)
{
    PDEVICE_OBJECT top = TopOfStackReferenced(pdo);
    PIRP irp = BuildIrp(top, IRP_MJ_PNP, minor, STATUS_NOT_SUPPORTED);
    if (setup) {
        setup(IoGetNextIrpStackLocation(irp));
    }
    const NTSTATUS status = CallAndWait(top, irp);
    FreeIrp(irp);
    ObfDereferenceObject(top);
    return status;
}

// IRP_MN_REMOVE_DEVICE to the whole stack, after its children; the bus
// deletes the PDO of a device that has left.
void RemoveLocked(PDEVICE_OBJECT pdo, DeviceRecord* record)
{
    ObfReferenceObject(pdo);
    RemoveChildrenLocked(pdo);
    SendPnpLocked(pdo, IRP_MN_REMOVE_DEVICE, {});
    SetPnpState(record, PnpState::Removed);
    ChildRemovedLocked(pdo);
    ObfDereferenceObject(pdo);
}

bool StartStackLocked(PDEVICE_OBJECT pdo, DeviceRecord* record)
{
    const NTSTATUS status = SendPnpLocked(pdo, IRP_MN_START_DEVICE, {});
    if (!NT_SUCCESS(status)) {
        MarkDevNodeFailed(record->node, status);
        SetPnpState(record, PnpState::Failed);
        RemoveChildrenLocked(pdo);
        SendPnpLocked(pdo, IRP_MN_REMOVE_DEVICE, {});  // a stack that failed to start is taken down
        return false;
    }
    SetPnpState(record, PnpState::Started);
    return true;
}

// The PnP lock's holder: an invalidation of bus relations made inside a PnP
// operation waits for its end, one made outside gets an operation of its own.
std::atomic<PKTHREAD> gPnpOwner{nullptr};

void LockPnp()
{
    KeWaitForSingleObject(PnpLockEvent(), Executive, KernelMode, FALSE, nullptr);
    gPnpOwner.store(KeGetCurrentThread(), std::memory_order_relaxed);
}

void UnlockPnp()
{
    gPnpOwner.store(nullptr, std::memory_order_relaxed);
    KeSetEvent(PnpLockEvent(), IO_NO_INCREMENT, FALSE);
}

bool PnpLockHeldHere()
{
    return gPnpOwner.load(std::memory_order_relaxed) == KeGetCurrentThread();
}

void UnplugLocked(PDEVICE_OBJECT pdo)
{
    DeviceRecord* record = RecordOf(pdo);
    PnpState state;
    std::vector<PDEVICE_OBJECT> children;
    {
        std::lock_guard guard(DeviceTableLock());
        record->plugged = false;
        state = record->pnpState;
        children = record->children;
    }
    for (PDEVICE_OBJECT child : children) {
        UnplugLocked(child);  // a parent's children leave with it, before it
    }
    if (state == PnpState::Started || state == PnpState::Added) {
        SendPnpLocked(pdo, IRP_MN_SURPRISE_REMOVAL, {});
        SetPnpState(record, PnpState::SurpriseRemoved);
        if (ReadyForRemovalLocked(pdo)) {
            RemoveLocked(pdo, record);
        }
    } else if (state != PnpState::SurpriseRemoved) {
        RemoveLocked(pdo, record);  // no started driver: the bus just lets it go
    }
}

Arrival StartDevice(PDEVICE_OBJECT pdo)
{
    DeviceRecord* record = RecordOf(pdo);
    PDRIVER_OBJECT driver = MatchDriver(DevNodeHardwareIds(record->node), DevNodeCompatibleIds(record->node));
    if (driver == nullptr) {
        return Arrival::NoDriver;
    }
    ClearDevNodeFailure(record->node);
    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    NTSTATUS status = STATUS_NOT_SUPPORTED;  // a driver without AddDevice cannot serve the device
    if (addDevice != nullptr) {
        const KIRQL irql = CurrentIrql();
        status = addDevice(driver, pdo);
        CheckReturnIrql(reinterpret_cast<const void*>(addDevice), irql, "AddDevice");
    }
    if (!NT_SUCCESS(status)) {
        MarkDevNodeFailed(record->node, status);
        SetPnpState(record, PnpState::Failed);
        return Arrival::AddFailed;
    }
    SetPnpState(record, PnpState::Added);

    if (!StartStackLocked(pdo, record)) {
        return Arrival::StartFailed;
    }

    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof capabilities;
    capabilities.Version = 1;
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    if (NT_SUCCESS(SendPnpLocked(pdo, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION stack) {
            stack->Parameters.DeviceCapabilities.Capabilities = &capabilities;
        }))) {
        std::lock_guard guard(DeviceTableLock());
        record->capabilities = capabilities;
    }
    ReportRelationsLocked(pdo);
    return Arrival::Started;
}

void StartDriverlessDevices(PDRIVER_OBJECT driver)
{
    LockPnp();
    for (PDEVICE_OBJECT device : AllDevices()) {
        DeviceRecord* record = RecordOf(device);
        bool waiting;
        {
            std::lock_guard guard(DeviceTableLock());
            waiting =
                record->bus != nullptr && record->reported && record->plugged && record->pnpState == PnpState::Present;
        }
        if (waiting) {
            StartDevice(device);
        }
    }
    UnlockPnp();
}

void LastFileClosed(PDEVICE_OBJECT pdo)
{
    DeviceRecord* record = RecordOf(pdo);
    if (record == nullptr || record->bus == nullptr) {
        return;  // a stack of its own, not a device the bus reported
    }
    // Every failed create ends here too: only a removal already waiting is
    // worth the PnP lock (an unplug sets the state before it counts files).
    if (PnpStateOf(record) != PnpState::SurpriseRemoved) {
        return;
    }
    LockPnp();
    if (PnpStateOf(record) == PnpState::SurpriseRemoved && ReadyForRemovalLocked(pdo)) {
        RemoveLocked(pdo, record);
    }
    UnlockPnp();
}

}  // namespace host::io

namespace host {

using namespace host::io;

PDEVICE_OBJECT CreatePdo(const DevNodeDescription& description, std::shared_ptr<BusDevice> bus)
{
    DevNode* node = FindOrCreateDevNode(description);
    if (DevNodePdo(node) != nullptr) {
        Violation("device instance already present", __builtin_return_address(0), "%s has a PDO",
                  Utf8(description.instancePath).c_str());
    }
    PDEVICE_OBJECT pdo;
    NTSTATUS status = CreateDevice(BusDriverObject(), 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME,
                                   FALSE, &pdo, __builtin_return_address(0));
    if (!NT_SUCCESS(status)) {
        Violation("PDO not created", __builtin_return_address(0), "IoCreateDevice: 0x%08x",
                  static_cast<unsigned>(status));
    }
    DeviceRecord* record = RecordOf(pdo);
    std::u16string name;
    {
        std::lock_guard guard(DeviceTableLock());
        record->bus = std::move(bus);
        record->node = node;
        record->plugged = true;
        record->pnpState = PnpState::Present;
        name = record->name;
    }
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    SetDevNodePdo(node, pdo);
    SetDevNodeStringProperty(node, DevicePropertyPhysicalDeviceObjectName, name);
    return pdo;
}

Arrival Plug(PDEVICE_OBJECT pdo)
{
    DeviceRecord* record = RecordOf(pdo);
    LockPnp();
    {
        std::lock_guard guard(DeviceTableLock());
        record->reported = true;
    }
    const PnpState state = PnpStateOf(record);
    const Arrival arrival = state == PnpState::Started ? Arrival::Started : StartDevice(pdo);
    UnlockPnp();
    return arrival;
}

PDEVICE_OBJECT PlugDevice(const DevNodeDescription& description, std::shared_ptr<BusDevice> bus, Arrival* arrival)
{
    PDEVICE_OBJECT pdo = CreatePdo(description, std::move(bus));
    const Arrival result = Plug(pdo);
    if (arrival != nullptr) {
        *arrival = result;
    }
    return pdo;
}

void Unplug(PDEVICE_OBJECT pdo)
{
    LockPnp();
    UnplugLocked(pdo);
    UnlockPnp();
}

void DeletePdo(PDEVICE_OBJECT pdo)
{
    const void* caller = __builtin_return_address(0);
    DeviceRecord* record = RecordOf(pdo);
    if (record == nullptr || record->bus == nullptr) {
        Violation("not a PDO", caller, "DeletePdo(%p)", static_cast<void*>(pdo));
    }
    if (pdo->AttachedDevice != nullptr) {
        Violation("PDO deleted with a device attached", caller, "%p is attached to it",
                  static_cast<void*>(pdo->AttachedDevice));
    }
    {
        std::lock_guard guard(DeviceTableLock());
        record->plugged = false;
    }
    SetPnpState(record, PnpState::Removed);
    record->bus->Remove(pdo);
    DeletePdoObject(pdo);
}

DevNode* PdoDevNode(PDEVICE_OBJECT pdo)
{
    DeviceRecord* record = RecordOf(pdo);
    return record != nullptr ? record->node : nullptr;
}

bool IsRemoved(PDEVICE_OBJECT pdo)
{
    return PnpStateOf(RecordOf(pdo)) == PnpState::Removed;
}

DEVICE_CAPABILITIES ReportedCapabilities(PDEVICE_OBJECT pdo)
{
    DeviceRecord* record = RecordOf(pdo);
    std::lock_guard guard(DeviceTableLock());
    return record->capabilities;
}

NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup)
{
    DeviceRecord* record = RecordOf(pdo);
    LockPnp();
    const NTSTATUS status = SendPnpLocked(pdo, minor, setup);
    if (minor == IRP_MN_SURPRISE_REMOVAL) {
        SetPnpState(record, PnpState::SurpriseRemoved);
    } else if (minor == IRP_MN_REMOVE_DEVICE) {
        SetPnpState(record, PnpState::Removed);
    } else if (minor == IRP_MN_START_DEVICE && NT_SUCCESS(status)) {
        SetPnpState(record, PnpState::Started);
    }
    UnlockPnp();
    return status;
}

NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state)
{
    PDEVICE_OBJECT top = TopOfStackReferenced(pdo);
    PIRP irp = BuildIrp(top, IRP_MJ_POWER, minor, STATUS_NOT_SUPPORTED);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.Power.Type = type;
    stack->Parameters.Power.State = state;
    POWER_ACTION action = PowerActionNone;
    if (type == SystemPowerState) {
        switch (state.SystemState) {
        case PowerSystemSleeping1:
        case PowerSystemSleeping2:
        case PowerSystemSleeping3: action = PowerActionSleep; break;
        case PowerSystemHibernate: action = PowerActionHibernate; break;
        case PowerSystemShutdown: action = PowerActionShutdown; break;
        default: break;
        }
    }
    stack->Parameters.Power.ShutdownType = action;
    const NTSTATUS status = CallAndWait(top, irp);
    FreeIrp(irp);
    ObfDereferenceObject(top);
    return status;
}

}  // namespace host
