// The PDO of a real USB device reached through libusb: the host's bus
// driver hands it IOCTL_INTERNAL_USB_SUBMIT_URB and it answers as the
// platform's USB bus driver does, on the device itself.
//
//   SELECT_CONFIGURATION       set-configuration (only when it differs), then
//                              the kernel's driver detached from each selected
//                              interface and the interface claimed
//   GET_DESCRIPTOR, class and  asynchronous control transfers
//   vendor requests
//   BULK_OR_INTERRUPT_TRANSFER one asynchronous libusb transfer each, so every
//                              read the driver keeps in flight is in flight
//                              on the device
//   ABORT_PIPE                 the pipe's transfers cancelled; the abort
//                              completes once they all have
//   SYNC_RESET_PIPE_AND_CLEAR_STALL  clear-halt
//
// Completion: libusb's callbacks run on the bus's event thread; each only
// records its result and queues the port's DPC, which completes the request
// packets at DISPATCH_LEVEL in the order the results came. A request with an
// answer at hand (a bad URB, the device gone, a selection) completes inside
// IofCallDriver. Every request held is cancellable and completed once.
//
// IRQL: SELECT_CONFIGURATION and SYNC_RESET_PIPE_AND_CLEAR_STALL are blocking
// device calls and, as on the platform, come at PASSIVE_LEVEL; the others
// may come at up to DISPATCH_LEVEL.
//
// Locks, outermost first:
//   mLock (KSPIN_LOCK, DISPATCH_LEVEL): the transfers held, the pipes, the
//         ready queue, the state. libusb_submit_transfer and
//         libusb_cancel_transfer are called with it held (neither calls back
//         synchronously), which keeps a transfer alive until its callback.
//   libusb's own locks: leaves. Its callbacks arrive without them.
// No request is completed, and no cancel spin lock is taken, with mLock held.
#pragma once

#include "host/io/host_io.h"
#include "usbsim/bus_status.h"
#include "usbsim/urb_entry.h"

#include <libusb.h>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace usbreal {

// Where a device sits: what its node description and `zorvport ports` say.
struct DeviceLocation {
    uint8_t busNumber = 0;
    uint8_t portNumber = 0;
    uint8_t deviceAddress = 0;
    std::string NodePath() const;  // /dev/bus/usb/BBB/AAA
};

class RealPort final : public host::BusDevice {
public:
    // Takes a reference on device; opens it at the first Start.
    RealPort(libusb_device* device, DeviceLocation location);
    ~RealPort() override;
    RealPort(const RealPort&) = delete;
    RealPort& operator=(const RealPort&) = delete;

    // ---- hub side (PASSIVE_LEVEL)
    // Opens the device, or says why it cannot (a libusb error code).
    int Open();
    libusb_device_handle* Handle() const { return mHandle; }
    // The device has left: every request held and every later one fails
    // with USBD_STATUS_DEVICE_GONE.
    void Disconnect();
    const DeviceLocation& Location() const { return mLocation; }
    void SetUniqueId(bool unique) { mUniqueId = unique; }
    // Why the last selection failed (empty: it did not), for the tools.
    std::string SelectionError() const;

    // ---- host::BusDevice
    void QueryCapabilities(DEVICE_CAPABILITIES& capabilities) override;
    NTSTATUS InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) override;
    NTSTATUS Start(PDEVICE_OBJECT pdo) override;
    void Remove(PDEVICE_OBJECT pdo) override;

    // ---- observation
    size_t Outstanding() const;        // request blocks held
    size_t TransfersInFlight() const;  // libusb transfers not yet called back
    // The most transfers in flight on one endpoint since the last call.
    size_t TakePeakInFlight(uint8_t endpointAddress);
    // The fewest left in flight on one endpoint as a transfer of it was
    // called back, since the last call (what a stream of reads dips to).
    size_t TakeLowInFlight(uint8_t endpointAddress);

private:
    class Locked;
    struct Transfer;
    struct Pipe {
        uint8_t endpoint = 0;
        USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
        uint8_t interval = 0;
        size_t inFlight = 0;
        size_t peakInFlight = 0;
        size_t lowInFlight = SIZE_MAX;  // SIZE_MAX: no call-back since the last look
    };

    // real_port.cpp: reading a request block, the handlers.
    void StartLocked(Transfer& t);
    void SelectConfiguration(Transfer& t);
    void ReleaseInterfaces();
    void ClosePipesLocked();
    void ResetPipe(Transfer& t);
    void AbortPipeLocked(Transfer& t);
    void BulkLocked(Transfer& t);
    void ControlLocked(Transfer& t, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index);
    Pipe* PipeLocked(USBD_PIPE_HANDLE handle);
    USBD_PIPE_HANDLE HandleFor(uint8_t endpointAddress) const;

    // real_transfers.cpp: submission, callbacks, completion, cancel.
    bool SubmitLocked(Transfer& t);
    static void LIBUSB_CALL TransferDone(libusb_transfer* transfer);
    void OnTransferDone(Transfer& t, libusb_transfer* transfer);
    void FinishLocked(Transfer& t, usbsim::UrbStatuses statuses);
    void CheckAbortsLocked(uintptr_t pipe);
    void CancelInFlightLocked(uintptr_t pipe);  // 0: every pipe
    NTSTATUS SettleAtDispatch(Transfer* t, Locked& lock);
    Transfer* TakeLocked(Transfer& t);
    void CompleteNow(Transfer* t);
    static KDEFERRED_ROUTINE DrainDpc;
    void Drain();
    static DRIVER_CANCEL CancelRoutine;
    void Cancel(PIRP irp);
    void WaitForTransfers();

    libusb_device* const mDevice;
    const DeviceLocation mLocation;

    mutable KSPIN_LOCK mLock;
    KDPC mDrainDpc;
    KEVENT mIdle;  // signalled while no libusb transfer is in flight

    // Set at PASSIVE_LEVEL by Open, Start and Remove only, which the PnP
    // manager serialises; read under mLock by the submitting paths.
    libusb_device_handle* mHandle = nullptr;
    std::vector<uint8_t> mClaimed;   // interfaces this port claimed
    std::vector<uint8_t> mDetached;  // interfaces whose kernel driver it detached
    std::string mSelectionError;

    // Guarded by mLock.
    bool mGone = false;   // the device left the bus
    bool mClosed = true;  // not started, or removed
    bool mDraining = false;
    bool mUniqueId = false;
    uint32_t mGeneration = 0;
    size_t mInFlight = 0;
    std::map<uintptr_t, Pipe> mPipes;
    usbsim::HeldTransfers<Transfer> mTransfers;
    std::deque<Transfer*> mReady;  // finished and pending: completion due, in order
};

}  // namespace usbreal
