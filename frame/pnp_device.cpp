// PnP request handling of a function device: each minor code's hooks in
// their order under LockDevice, the request passed down where its code
// needs it, and the removal sequence. The PnP manager sends one PnP request
// at a time per device, at PASSIVE_LEVEL; each path here releases the remove
// lock taken by the routing exactly once.
#include "frame/pnp_device.h"

#include "frame/forward_and_wait.h"
#include "frame/relative_timeout.h"
#include "frame/trace.h"

namespace {

void Release(DeviceExtensionHeader* header, PIRP request)
{
    IoReleaseRemoveLockEx(&header->removeLock, request, sizeof(IO_REMOVE_LOCK));
}

// The caller stores the result in IoStatus beforehand; status is only the return value. After
// completion the request serves merely as the lock's tag.
NTSTATUS CompleteAndRelease(DeviceExtensionHeader* header, PIRP request, NTSTATUS status)
{
    IofCompleteRequest(request, IO_NO_INCREMENT);
    Release(header, request);
    return status;
}

}  // namespace

PnpDevice::PnpDevice()
{
    mPowerWork.Initialize();
}

PnpDevice::~PnpDevice() = default;

void PnpDevice::SetPnpState(PnpState state, bool restoring)
{
    // Example: a query-stop on a Started device saves Started and sets StopPending. The cancel
    // then writes Started back with restoring true, so StopPending is not saved as the previous
    // state.
    if (!restoring) {
        mPreviousPnpState = ReadAcquire(&mPnpState);
    }
    WriteRelease(&mPnpState, state);
    ZORV_TRACE("frame", "PnP state %d", static_cast<int>(state));
}

NTSTATUS PnpDevice::PassDown(PIRP request)
{
    // The driver below reuses this stack location, so no completion routine can be set on this
    // path and the request must not be touched after the call.
    IoSkipCurrentIrpStackLocation(request);
    return IofCallDriver(mLowerDevice->nextLowerDevice, request);
}

NTSTATUS PnpDevice::ForwardAndWaitBelow(PIRP request)
{
    // Copied rather than skipped, because ForwardAndWait puts its completion routine in the next
    // location. The limit of 0 means the request is never cancelled from here.
    IoCopyCurrentIrpStackLocationToNext(request);
    return ForwardAndWait(mLowerDevice->nextLowerDevice, request, 0);
}

NTSTATUS PnpDevice::SystemControl(PIRP request)
{
    return PassDown(request);
}

NTSTATUS PnpDevice::Pnp(DeviceExtensionHeader* header, PIRP request)
{
    // Passes the request on, with success when the minor code needs it.
    auto passDown = [&](bool withSuccess) {
        if (withSuccess) {
            request->IoStatus.Status = STATUS_SUCCESS;
        }
        const NTSTATUS status = PassDown(request);
        Release(header, request);
        return status;
    };
    auto refuse = [&](NTSTATUS status) {
        request->IoStatus.Status = status;
        return CompleteAndRelease(header, request, status);
    };

    switch (IoGetCurrentIrpStackLocation(request)->MinorFunction) {
    case IRP_MN_START_DEVICE: return StartRequest(header, request);
    case IRP_MN_QUERY_STOP_DEVICE: {
        LockDevice();
        const NTSTATUS status = OnQueryStopDevice();
        SetPnpState(StopPending);
        UnlockDevice();
        return NT_SUCCESS(status) ? passDown(true) : refuse(status);
    }
    case IRP_MN_CANCEL_STOP_DEVICE: return CancelQuery(header, request, true);
    case IRP_MN_STOP_DEVICE:
        LockDevice();
        OnStopDevice();
        SetPnpState(Stopped);
        UnlockDevice();
        return passDown(true);
    case IRP_MN_QUERY_REMOVE_DEVICE: {
        LockDevice();
        const NTSTATUS status = OnQueryRemoveDevice();
        SetPnpState(RemovePending);
        UnlockDevice();
        return NT_SUCCESS(status) ? passDown(true) : refuse(status);
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE: return CancelQuery(header, request, false);
    case IRP_MN_SURPRISE_REMOVAL:
        LockDevice();
        OnSurpriseRemoval();
        SetPnpState(SurpriseRemoved);
        UnlockDevice();
        OnSurpriseRemovalUnlocked();
        return passDown(true);
    case IRP_MN_REMOVE_DEVICE: return RemoveSequence(header, request);
    case IRP_MN_QUERY_CAPABILITIES: return QueryCapabilities(header, request);
    case IRP_MN_QUERY_INTERFACE: return QueryInterface(header, request);
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        const NTSTATUS status = OnQueryDeviceRelations(request);
        Release(header, request);
        return status;
    }
    default: return passDown(false);
    }
}

// The lower drivers start first; a failure of theirs stays in IoStatus as
// they set it.
NTSTATUS PnpDevice::StartRequest(DeviceExtensionHeader* header, PIRP request)
{
    NTSTATUS status = ForwardAndWaitBelow(request);
    // Taken even when the lower start failed, because the power state below is entered under the
    // lock in either case.
    LockDevice();
    if (NT_SUCCESS(status)) {
        const NTSTATUS started = OnStartDevice(request);
        // Anything but STATUS_SUCCESS counts as a failed start, other success codes included: the
        // PnP state stays as it was and the code becomes the request's result.
        if (started != STATUS_SUCCESS) {
            request->IoStatus.Status = started;
            status = started;
        } else {
            SetPnpState(Started);
            request->IoStatus.Status = STATUS_SUCCESS;
        }
    }
    EnterDevicePowerState(PowerDeviceD0);
    UnlockDevice();
    return CompleteAndRelease(header, request, status);
}

// A cancel that finds the device Started has nothing to undo and is passed
// on without waiting.
NTSTATUS PnpDevice::CancelQuery(DeviceExtensionHeader* header, PIRP request, bool stop)
{
    // Happens when a driver higher in the stack refused the query before it reached this device,
    // so no hook ran and no state was saved for it.
    if (CurrentPnpState() == Started) {
        request->IoStatus.Status = STATUS_SUCCESS;
        const NTSTATUS status = PassDown(request);
        Release(header, request);
        return status;
    }
    // The lower drivers must be back in service before the hook resumes work on this device. If
    // they fail, the hook is skipped and the pending state stays.
    const NTSTATUS status = ForwardAndWaitBelow(request);
    if (!NT_SUCCESS(status)) {
        return CompleteAndRelease(header, request, status);
    }
    LockDevice();
    if (stop) {
        OnCancelStopDevice();
    } else {
        OnCancelRemoveDevice();
    }
    SetPnpState(static_cast<PnpState>(mPreviousPnpState), true);
    UnlockDevice();
    request->IoStatus.Status = STATUS_SUCCESS;
    return CompleteAndRelease(header, request, STATUS_SUCCESS);
}

NTSTATUS PnpDevice::QueryCapabilities(DeviceExtensionHeader* header, PIRP request)
{
    PDEVICE_CAPABILITIES capabilities =
        IoGetCurrentIrpStackLocation(request)->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities == nullptr) {
        request->IoStatus.Status = STATUS_UNSUCCESSFUL;
        return CompleteAndRelease(header, request, STATUS_UNSUCCESSFUL);
    }
    // The hooks run on both sides of the lower drivers' work: the first can preset the structure,
    // the second adjusts what they filled in. The lock is dropped in between so it isn't held
    // during the wait.
    LockDevice();
    OnQueryCapabilities(capabilities);
    UnlockDevice();
    const NTSTATUS status = ForwardAndWaitBelow(request);
    if (!NT_SUCCESS(status)) {
        return CompleteAndRelease(header, request, status);
    }
    LockDevice();
    OnCapabilitiesQueried(capabilities);
    UnlockDevice();
    return CompleteAndRelease(header, request, status);
}

NTSTATUS PnpDevice::QueryInterface(DeviceExtensionHeader* header, PIRP request)
{
    // The lower drivers are asked first and their answer wins; this device's hook is tried only
    // when they fail.
    const NTSTATUS lower = ForwardAndWaitBelow(request);
    if (NT_SUCCESS(lower)) {
        return CompleteAndRelease(header, request, lower);
    }
    // Valid after the wait because completion stopped at this driver, which makes its own stack
    // location current again.
    const auto& query = IoGetCurrentIrpStackLocation(request)->Parameters.QueryInterface;
    LockDevice();
    const NTSTATUS ours =
        OnQueryInterface(query.InterfaceType, query.Size, query.Version, query.Interface, query.InterfaceSpecificData);
    UnlockDevice();
    // IoStatus still holds the lower drivers' status here, so a hook that declines leaves their
    // failure as the final answer.
    if (ours != STATUS_SUCCESS) {
        return CompleteAndRelease(header, request, lower);
    }
    request->IoStatus.Status = STATUS_SUCCESS;
    return CompleteAndRelease(header, request, STATUS_SUCCESS);
}

// The object is deleted at the end: nothing of it may be touched after.
NTSTATUS PnpDevice::RemoveSequence(DeviceExtensionHeader* header, PIRP request)
{
    // The hooks come before the drain: any handler still holding the remove lock keeps the wait
    // from ending, so work that blocks one has to be finished by them.
    LockDevice();
    OnRemoveDevice();
    SetPnpState(Removed);
    UnlockDevice();
    OnRemoveDeviceUnlocked();
    // From here on every new request fails in the routing; returns once the
    // handlers that hold the lock have left.
    IoReleaseRemoveLockAndWaitEx(&header->removeLock, request, sizeof(IO_REMOVE_LOCK));
    if (mRemoveDelayMs != 0) {
        LARGE_INTEGER delay = RelativeTimeout(mRemoveDelayMs);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    // mPowerWork is embedded in this object, so it must be settled before the delete frees its
    // storage.
    mPowerWork.CancelAndWait();
    request->IoStatus.Status = STATUS_SUCCESS;
    // Passed down before detaching, since PassDown reads the link that is cleared below. The
    // status is kept in a local because the object is gone by the return.
    const NTSTATUS status = PassDown(request);
    if (mLowerDevice->nextLowerDevice != nullptr) {
        IoDetachDevice(mLowerDevice->nextLowerDevice);
    }
    mLowerDevice->nextLowerDevice = nullptr;
    mLowerDevice->physicalDevice = nullptr;
    // Also frees the extension that header points into, so neither header nor its lock may be used
    // from here on.
    DeleteDeviceObject();
    delete this;
    return status;
}

// ---------------------------------------------------------------- default hooks

void PnpDevice::OnQueryCapabilities(PDEVICE_CAPABILITIES capabilities) {}
void PnpDevice::OnCapabilitiesQueried(PDEVICE_CAPABILITIES capabilities) {}

NTSTATUS PnpDevice::OnQueryDeviceRelations(PIRP request)
{
    // Passing down with the status untouched reports no relations of this device's own. An
    // override must likewise pass on or complete the request, since Pnp only releases the lock.
    return PassDown(request);
}

NTSTATUS PnpDevice::OnStartDevice(PIRP request)
{
    return STATUS_SUCCESS;
}
NTSTATUS PnpDevice::OnQueryStopDevice()
{
    return STATUS_SUCCESS;
}
void PnpDevice::OnCancelStopDevice() {}
void PnpDevice::OnStopDevice() {}
NTSTATUS PnpDevice::OnQueryRemoveDevice()
{
    return STATUS_SUCCESS;
}
void PnpDevice::OnCancelRemoveDevice() {}
void PnpDevice::OnRemoveDevice() {}
void PnpDevice::OnRemoveDeviceUnlocked() {}
void PnpDevice::OnSurpriseRemoval() {}
void PnpDevice::OnSurpriseRemovalUnlocked() {}

NTSTATUS PnpDevice::OnQueryInterface(const GUID* interfaceType, USHORT size, USHORT version,
                                     PINTERFACE queriedInterface, PVOID interfaceSpecificData)
{
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS PnpDevice::OnQuerySystemPower(SYSTEM_POWER_STATE state)
{
    return STATUS_SUCCESS;
}
NTSTATUS PnpDevice::OnQueryDevicePower(DEVICE_POWER_STATE state)
{
    return STATUS_SUCCESS;
}
void PnpDevice::OnPowerDown(DEVICE_POWER_STATE state) {}
NTSTATUS PnpDevice::OnPowerUp(DEVICE_POWER_STATE state)
{
    return STATUS_SUCCESS;
}

DEVICE_POWER_STATE PnpDevice::DeviceStateForSystemState(SYSTEM_POWER_STATE state, POWER_ACTION action)
{
    // Only the working state maps to full power; for example PowerSystemSleeping1 and
    // PowerSystemShutdown both give PowerDeviceD3. The action plays no part in this default.
    return state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
}
