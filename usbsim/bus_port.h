// One port of the simulated USB bus: the driver of the PDO of the device
// plugged into it. It answers IOCTL_INTERNAL_USB_SUBMIT_URB as the
// platform's USB bus driver does, turning request blocks into calls of the
// UsbDevice interface: control requests with their SETUP packet and data
// stage, OUT transfers as one DataOut each, IN transfers as DataIn calls
// until a short or zero-length packet or a full buffer.
//
// Completion: a request the bus can answer at once completes inside
// IofCallDriver or later from the port's DPC at DISPATCH_LEVEL, a seeded
// choice per request (CompletionMode); every other completion comes from the
// DPC, in the order the results arose. Every request the bus holds is
// cancellable and completed exactly once.
//
// Time: the device's delays and its NextEventMs are served by a kernel timer
// on the host's clock; the device's InReady queues the DPC.
//
// Locks, outermost first:
//   mLock  (KSPIN_LOCK, DISPATCH_LEVEL): pipes, the transfers held, the
//          completion queue, hooks, the gone and closed states. Every call
//          into the device is made with it held, so the device's calls are
//          serialised and its listener callbacks (made inside those calls)
//          arrive with it held: they only queue the DPC.
//   the device's own lock, the trace's mutex: leaves.
// No request is completed, and no cancel spin lock is taken, with mLock held.
#pragma once

#include "host/io/host_io.h"
#include "usbsim/bus_hooks.h"
#include "usbsim/bus_timing.h"
#include "usbsim/bus_trace.h"
#include "usbsim/bus_transfer.h"
#include "usbsim/spin_guard.h"
#include "usbsim/urb_entry.h"
#include "usbsim/usb_device.h"

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace usbsim {

enum class CompletionMode : uint8_t {
    Seeded,    // inside IofCallDriver or from the DPC, by the host's seeded generator
    Inline,    // always inside IofCallDriver when the answer is at hand
    Deferred,  // always from the DPC
};

struct PortIdentity {
    uint16_t busNumber = 1;
    uint8_t portNumber = 1;
    uint8_t deviceAddress = 1;
};

class BusPort final : public host::BusDevice, private DeviceListener {
public:
    BusPort(std::shared_ptr<UsbDevice> device, PortIdentity identity, std::shared_ptr<UrbTrace> trace);
    ~BusPort() override;
    BusPort(const BusPort&) = delete;
    BusPort& operator=(const BusPort&) = delete;

    // ---- hub side (PASSIVE_LEVEL)
    // Powers the device and starts listening to it.
    void Connect();
    // One control transfer on the default pipe for the hub's own use
    // (enumeration), waiting out the device's delay. Ack, Stall, Gone, or
    // NoResponse for a request the device never answers.
    ControlStatus HubControl(const SetupPacket& setup, std::vector<uint8_t>* inData);
    // The device leaves the bus: it is detached, and every request the bus
    // holds fails as the device's are failed when it has gone.
    void Disconnect();
    bool Disconnected() const;
    // Called once, from the bus's DPC, when the device detaches by itself.
    void OnDetached(std::function<void()> callback);
    void SetPdo(PDEVICE_OBJECT pdo);
    void SetUniqueId(bool unique) { mUniqueId = unique; }

    // ---- host::BusDevice
    void QueryCapabilities(DEVICE_CAPABILITIES& capabilities) override;
    NTSTATUS InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) override;
    NTSTATUS Start(PDEVICE_OBJECT pdo) override;
    void Remove(PDEVICE_OBJECT pdo) override;

    // The bus timing model (bus_timing.h): transfers complete once the
    // frames that carry them have passed. Off by default (zero time).
    void SetTiming(bool on);

    // ---- test hooks
    void SetCompletionMode(CompletionMode mode);
    // The nth request of the kind from now gets the outcome.
    void PlanOutcome(const RequestKind& kind, uint32_t nth, const PlannedOutcome& outcome);
    // Drops the plans not used up yet; returns how many there were.
    size_t ClearPlans();
    // While held, transfers of the endpoint that finish on the wire are kept
    // (still outstanding, still cancellable) until CompleteHeld.
    void HoldCompletions(uint8_t endpointAddress, bool hold);
    size_t HeldCount() const;
    // Completes held transfers at DISPATCH_LEVEL in the order given: each
    // entry an index into the held transfers in the order they finished.
    // Held transfers not named stay held.
    void CompleteHeld(const std::vector<size_t>& order);
    // The next `aborts` ABORT_PIPE requests for the endpoint succeed but
    // leave its transfers outstanding.
    void KeepThroughAborts(uint8_t endpointAddress, uint32_t aborts);
    // The device's schedule changed behind the bus's back (a test edited its
    // faults): its time-driven work runs and the timer follows NextEventMs.
    void ServiceDevice();

    // ---- observation
    size_t Outstanding() const;  // request blocks the bus holds
    bool Configured() const;
    bool Gone() const;
    PDEVICE_OBJECT Pdo() const;
    const PortIdentity& Identity() const { return mIdentity; }
    UsbDevice& Device() { return *mDevice; }
    UrbTrace& Trace() { return *mTrace; }

private:
    class Locked;  // holds mLock for a scope

    // DeviceListener: called inside device calls, with mLock held.
    void InReady(uint8_t endpointAddress) override;
    void Detached() override;

    // bus_dispatch.cpp: one handler per URB function; bus_wire.cpp: the wire work.
    void Describe(Transfer& t);
    // The trace record of a transfer at a stage: what both stages share.
    UrbEvent TraceEvent(const Transfer& t, UrbStage stage) const;
    void StartLocked(Transfer& t);
    void SelectConfigurationLocked(Transfer& t);
    void AbortPipeLocked(Transfer& t);
    void TransferLocked(Transfer& t);
    void ResetPipeLocked(Transfer& t);
    void ControlLocked(Transfer& t);
    void ClosePipesLocked();
    Pipe* PipeLocked(USBD_PIPE_HANDLE handle);
    USBD_PIPE_HANDLE HandleFor(uint8_t endpointAddress) const;
    void PumpLocked(Pipe& pipe);
    static uint64_t NowUs();
    void DeliverScheduledLocked(uint64_t nowUs);
    uint64_t PollPeriodMs(const Pipe& pipe) const;
    void PumpAllLocked();
    ControlStatus DeviceControlLocked(Transfer& t, const SetupPacket& setup, std::span<const uint8_t> outData,
                                      uint32_t* delayMs);
    void AnswerLocked(Transfer& t, uint32_t delayMs);
    void AnswerDueLocked(uint64_t nowMs);
    void DeliverAnswerLocked(Transfer& t);
    void GoneLocked();

    // bus_complete.cpp: finishing, pending, cancelling, completing.
    void FinishLocked(Transfer& t, UrbStatuses statuses, bool fromWire = false);
    NTSTATUS SettleAtDispatch(Transfer* t, Locked& lock);
    void QueueReadyLocked(Transfer& t);
    Transfer* TakeLocked(Transfer& t);  // off every list; the caller owns it
    void FailOutstandingLocked(UrbStatuses statuses);
    void CompleteNow(Transfer* t);
    void Drain();
    void DrainLocked(Locked& lock);
    bool ChooseInline();
    static DRIVER_CANCEL CancelRoutine;
    void Cancel(PIRP irp);

    // bus_port.cpp: the DPC and the timer.
    static KDEFERRED_ROUTINE AdvanceDpc;
    void Advance(bool timerFired);
    void ArmTimerLocked(uint64_t nowMs);
    void CancelTimerLocked();
    void KickLocked();
    static uint64_t NowMs();

    const std::shared_ptr<UsbDevice> mDevice;
    const PortIdentity mIdentity;
    const std::shared_ptr<UrbTrace> mTrace;

    mutable KSPIN_LOCK mLock;
    KDPC mKickDpc;
    KDPC mTimerDpc;
    KTIMER mTimer;

    // Guarded by mLock.
    PDEVICE_OBJECT mPdo = nullptr;
    bool mListening = false;
    bool mGone = false;          // the device has left the bus, or detached itself
    bool mDisconnected = false;  // the hub saw it leave (Disconnect)
    bool mClosed = false;        // the PDO got IRP_MN_REMOVE_DEVICE and was not started again
    bool mDraining = false;
    bool mUniqueId = false;
    bool mConfigured = false;
    uint32_t mConfigurationGeneration = 0;
    CompletionMode mMode = CompletionMode::Seeded;
    std::optional<BusSchedule> mSchedule;  // the timing model, when on
    std::map<uintptr_t, Pipe> mPipes;      // by pipe handle
    std::vector<Pipe*> mPolledPipes;       // the interrupt pipes in mPipes, whose polls the timer waits for
    HeldTransfers<Transfer> mTransfers;    // every request block the bus holds
    std::deque<Transfer*> mReady;          // finished and pending: completion due, in order
    std::vector<Transfer*> mHeld;          // in the order they finished
    OutcomePlans mPlans;
    std::set<uint8_t> mHoldEndpoints;
    std::map<uint8_t, uint32_t> mKeptThroughAborts;
    std::function<void()> mOnDetached;
    std::atomic<bool> mDetachReported{false};  // set by the listener, which may run without mLock
    // What mTimer was last set to (host time, and whether precise), until it
    // fires or is cancelled: the bus re-arms it at every step of a request,
    // mostly for the deadline it already has. Guarded by mLock.
    struct ArmedTimer {
        int64_t due;
        bool precise;
    };
    std::optional<ArmedTimer> mArmed;
    static bool KeepsArmedTimer(const ArmedTimer& armed, const ArmedTimer& arm, uint64_t nextMs, uint64_t nowMs);
};

// The port's lock for a scope (usbsim/spin_guard.h).
class BusPort::Locked : public usbsim::SpinGuard {
public:
    explicit Locked(const BusPort& port) : SpinGuard(port.mLock) {}
};

}  // namespace usbsim
