// A function device taking part in PnP and power: it keeps the device's PnP
// state, calls its hooks in a fixed order between LockDevice and
// UnlockDevice, passes each request down at the point its minor code needs,
// and at removal takes itself apart. The derived class supplies the link to
// the stack below and the hooks' bodies.
#pragma once

#include "frame/deferred_work.h"
#include "frame/lockable_device.h"
#include "frame/lower_device_link.h"

// The device's PnP state. The numeric order matters: power handling treats
// every state below Started as not yet started. Changed only by
// PnpDevice::SetPnpState:
//   NotAdded -> Added (AddDevice)
//   Added | Stopped -> Started (start succeeded below and in OnStartDevice)
//   any -> StopPending (query-stop)      StopPending -> previous (cancel-stop)
//   any -> Stopped (stop)
//   any -> RemovePending (query-remove)  RemovePending -> previous (cancel-remove)
//   any -> SurpriseRemoved (surprise removal)
//   any -> Removed (removal; the object is then deleted)
// A cancel that finds the device Started changes nothing.
enum PnpState : LONG {
    NotAdded = 0,
    Added = 1,
    Started = 2,
    StopPending = 3,
    Stopped = 4,
    RemovePending = 5,
    Removed = 6,
    SurpriseRemoved = 7,
};

// The pause removal takes after draining the remove lock.
constexpr ULONG kRemoveDelayMs = 20;

class PnpDevice : public LockableDevice {
public:
    ~PnpDevice() override;

    NTSTATUS Pnp(DeviceExtensionHeader* header, PIRP request) override;
    NTSTATUS Power(DeviceExtensionHeader* header, PIRP request) override;
    NTSTATUS SystemControl(PIRP request) override;

    // Hooks, in slot order. The locked ones run between LockDevice and
    // UnlockDevice, PASSIVE_LEVEL.
    virtual void OnQueryCapabilities(PDEVICE_CAPABILITIES capabilities);
    virtual void OnCapabilitiesQueried(PDEVICE_CAPABILITIES capabilities);
    // Owns the request and the remove-lock reference's release is the caller's.
    virtual NTSTATUS OnQueryDeviceRelations(PIRP request);
    virtual NTSTATUS OnStartDevice(PIRP request);
    virtual NTSTATUS OnQueryStopDevice();
    virtual void OnCancelStopDevice();
    virtual void OnStopDevice();
    virtual NTSTATUS OnQueryRemoveDevice();
    virtual void OnCancelRemoveDevice();
    virtual void OnRemoveDevice();
    virtual void OnRemoveDeviceUnlocked();
    virtual void OnSurpriseRemoval();
    virtual void OnSurpriseRemovalUnlocked();
    virtual NTSTATUS OnQueryInterface(const GUID* interfaceType, USHORT size, USHORT version,
                                      PINTERFACE queriedInterface, PVOID interfaceSpecificData);
    virtual NTSTATUS OnQuerySystemPower(SYSTEM_POWER_STATE state);
    virtual NTSTATUS OnQueryDevicePower(DEVICE_POWER_STATE state);
    virtual void OnPowerDown(DEVICE_POWER_STATE state);
    virtual NTSTATUS OnPowerUp(DEVICE_POWER_STATE state);
    virtual DEVICE_POWER_STATE DeviceStateForSystemState(SYSTEM_POWER_STATE state, POWER_ACTION action);

    // Power, in slot order (pnp_power*.cpp). Each owns the request's
    // remove-lock reference and its PoStartNextPowerIrp.
    virtual NTSTATUS SetSystemPower(PIRP request);
    virtual NTSTATUS SetDevicePower(PIRP request, DEVICE_POWER_STATE state);
    // PASSIVE_LEVEL, in the dispatch path: the device object is power-pageable.
    virtual void PowerDownDevice(PIRP request, DEVICE_POWER_STATE state);
    // From the completion of a power-up below, up to DISPATCH_LEVEL.
    virtual NTSTATUS PowerUpCompleted(PDEVICE_OBJECT deviceObject, PIRP request);
    virtual NTSTATUS OnWaitWake(PIRP request);

    // Skips this device's stack location and calls the device below.
    NTSTATUS PassDown(PIRP request);

    PnpState CurrentPnpState() const { return static_cast<PnpState>(ReadAcquire(&mPnpState)); }
    DEVICE_POWER_STATE CurrentDevicePowerState() const
    {
        return static_cast<DEVICE_POWER_STATE>(ReadAcquire(&mDevicePowerState));
    }

    // Read by request handlers on other threads without openMutex: atomic.
    volatile LONG mPnpState = NotAdded;
    LONG mPreviousPnpState = NotAdded;
    // The device's power state; changed only by EnterDevicePowerState:
    //   unspecified | any -> D0 (each start, whatever its outcome)
    //   Dn -> a state of less power (a set-power to it, before it goes down)
    //   Dn -> a state of more power (a set-power to it, once the lower drivers
    //     and OnPowerUp succeeded; a failed power-up leaves Dn, so the next
    //     one is processed again)
    // Written by the power-up work on a worker thread, read by the next
    // power request's dispatch: atomic.
    volatile LONG mDevicePowerState = PowerDeviceUnspecified;
    ULONG mRemoveDelayMs = kRemoveDelayMs;
    LowerDeviceLink* mLowerDevice = nullptr;  // the derived class's
    DeferredWork mPowerWork;                  // the power-up continuation

protected:
    PnpDevice();
    // The one place mPnpState changes. It saves the state it leaves, except
    // when a cancelled query restores the saved one.
    void SetPnpState(PnpState state, bool restoring = false);
    // The one place mDevicePowerState changes; tells the power manager too.
    void EnterDevicePowerState(DEVICE_POWER_STATE state);

private:
    NTSTATUS StartRequest(DeviceExtensionHeader* header, PIRP request);
    NTSTATUS CancelQuery(DeviceExtensionHeader* header, PIRP request, bool stop);
    NTSTATUS QueryCapabilities(DeviceExtensionHeader* header, PIRP request);
    NTSTATUS QueryInterface(DeviceExtensionHeader* header, PIRP request);
    NTSTATUS RemoveSequence(DeviceExtensionHeader* header, PIRP request);
    NTSTATUS ForwardAndWaitBelow(PIRP request);

    // Power helpers and completion routines (pnp_power*.cpp).
    NTSTATUS PassPowerDown(PIRP request);
    NTSTATUS SendPowerDown(PIRP request, PIO_COMPLETION_ROUTINE routine);
    NTSTATUS RefusePower(PIRP request, NTSTATUS status);
    NTSTATUS QuerySystemPower(PIRP request, SYSTEM_POWER_STATE state);
    NTSTATUS QueryDevicePower(PIRP request, DEVICE_POWER_STATE state);
    NTSTATUS RequestDevicePower(PIRP systemRequest, UCHAR minor);
    void ReleasePower(PIRP request);
    static IO_COMPLETION_ROUTINE SystemSetCompleted;
    static IO_COMPLETION_ROUTINE SystemQueryCompleted;
    static REQUEST_POWER_COMPLETE DeviceRequestCompleted;
    static IO_COMPLETION_ROUTINE PowerUpPassed;
    static IO_COMPLETION_ROUTINE DevicePowerPassed;
    static DEFERRED_WORK_ROUTINE PowerUpWork;
};
