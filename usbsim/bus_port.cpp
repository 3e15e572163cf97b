// The port's life with its device and its PDO, the DPC and timer that move
// the device along, and the test hooks.
#include "usbsim/bus_port.h"

#include "host/core/host.h"

#include <algorithm>

namespace usbsim {

namespace {

constexpr int64_t kHundredNsPerMs = 10000;

LARGE_INTEGER RelativeMs(uint64_t ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<int64_t>(ms) * kHundredNsPerMs;
    return interval;
}

}  // namespace

BusPort::BusPort(std::shared_ptr<UsbDevice> device, PortIdentity identity, std::shared_ptr<UrbTrace> trace)
    : mDevice(std::move(device)), mIdentity(identity), mTrace(std::move(trace))
{
    KeInitializeSpinLock(&mLock);
    KeInitializeDpc(&mKickDpc, AdvanceDpc, this);
    KeInitializeDpc(&mTimerDpc, AdvanceDpc, this);
    KeInitializeTimer(&mTimer);
}

BusPort::~BusPort()
{
    {
        Locked lock(*this);
        if (mListening) {
            mDevice->SetListener(nullptr);
            mListening = false;
        }
        mClosed = true;
        FailOutstandingLocked(StatusesFor(USBD_STATUS_DEVICE_GONE));
    }
    // Nothing queues the DPCs again; one already running is waited for where
    // waiting is allowed, and the drain below completes what was failed.
    KeCancelTimer(&mTimer);
    KeRemoveQueueDpc(&mKickDpc);
    KeRemoveQueueDpc(&mTimerDpc);
    if (host::CurrentIrql() == PASSIVE_LEVEL) {
        KeFlushQueuedDpcs();
    }
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    Drain();
    KeLowerIrql(irql);
}

uint64_t BusPort::NowMs()
{
    return static_cast<uint64_t>(host::Now() / kHundredNsPerMs);
}

uint64_t BusPort::NowUs()
{
    constexpr int64_t kHundredNsPerUs = 10;
    return static_cast<uint64_t>(host::Now() / kHundredNsPerUs);
}

void BusPort::SetTiming(bool on)
{
    Locked lock(*this);
    if (on) {
        mSchedule.emplace(mDevice->DeviceSpeed());
    } else {
        mSchedule.reset();
    }
}

// The timing model: finished transfers whose frames have passed complete.
void BusPort::DeliverScheduledLocked(uint64_t nowUs)
{
    for (const auto& t : mTransfers) {
        if (t->onSchedule && *t->wireDoneUs <= nowUs) {
            t->onSchedule = false;
            if (t->pending) {
                QueueReadyLocked(*t);
            }
        }
    }
}

// ---------------------------------------------------------------- hub side

void BusPort::Connect()
{
    Locked lock(*this);
    mDevice->SetListener(this);
    mListening = true;
    mDevice->Attach(NowMs());
}

ControlStatus BusPort::HubControl(const SetupPacket& setup, std::vector<uint8_t>* inData)
{
    ControlReply reply;
    {
        Locked lock(*this);
        reply = mDevice->Control(setup, {}, NowMs());
    }
    if (reply.status != ControlStatus::NoResponse && reply.delayMs > 0) {
        LARGE_INTEGER interval = RelativeMs(reply.delayMs);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    if (reply.status == ControlStatus::Ack && inData != nullptr) {
        *inData = std::move(reply.data);
    }
    return reply.status;
}

void BusPort::Disconnect()
{
    Locked lock(*this);
    if (mDisconnected) {
        return;
    }
    mDisconnected = true;
    if (mListening) {
        mDevice->SetListener(nullptr);
        mListening = false;
    }
    mDevice->Detach();
    GoneLocked();
}

bool BusPort::Disconnected() const
{
    Locked lock(*this);
    return mDisconnected;
}

void BusPort::OnDetached(std::function<void()> callback)
{
    Locked lock(*this);
    mOnDetached = std::move(callback);
}

void BusPort::SetPdo(PDEVICE_OBJECT pdo)
{
    Locked lock(*this);
    mPdo = pdo;
}

PDEVICE_OBJECT BusPort::Pdo() const
{
    Locked lock(*this);
    return mPdo;
}

// ---------------------------------------------------------------- PnP at the PDO

void BusPort::QueryCapabilities(DEVICE_CAPABILITIES& capabilities)
{
    capabilities.UniqueID = mUniqueId;
    capabilities.Address = mIdentity.portNumber;
    capabilities.UINumber = mIdentity.portNumber;
}

NTSTATUS BusPort::Start(PDEVICE_OBJECT pdo)
{
    Locked lock(*this);
    mPdo = pdo;
    if (mGone) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    mClosed = false;
    return STATUS_SUCCESS;
}

// The stack above has gone: what it left outstanding fails, the pipes
// close. The device stays on the bus until it is unplugged; a later start
// serves it again.
void BusPort::Remove(PDEVICE_OBJECT pdo)
{
    Locked lock(*this);
    mClosed = true;
    FailOutstandingLocked(StatusesFor(USBD_STATUS_DEVICE_GONE));
    mPipes.clear();
    mPolledPipes.clear();
    mConfigured = false;
    CancelTimerLocked();
    if (mDisconnected) {
        mPdo = nullptr;  // the bus driver deletes the PDO of a device that has left
    }
}

// ---------------------------------------------------------------- the device's notices

void BusPort::InReady(uint8_t endpointAddress)
{
    KickLocked();
}

void BusPort::Detached()
{
    mDetachReported = true;
    KickLocked();
}

// ---------------------------------------------------------------- DPC and timer

void BusPort::AdvanceDpc(PKDPC dpc, PVOID context, PVOID, PVOID)
{
    auto* port = static_cast<BusPort*>(context);
    port->Advance(dpc == &port->mTimerDpc);
}

// Lets the device's time pass, hands out answers that are due, moves IN
// data into waiting transfers and completes what has finished.
void BusPort::Advance(bool timerFired)
{
    std::function<void()> notify;
    {
        Locked lock(*this);
        if (timerFired) {
            mArmed.reset();  // it is no longer set
        }
        const uint64_t now = NowMs();
        if (!mGone && mListening) {
            mDevice->Service(now);
            if (mDetachReported || !mDevice->Attached()) {
                GoneLocked();
            }
        }
        if (!mGone && !mClosed) {
            AnswerDueLocked(now);
            DeliverScheduledLocked(NowUs());
            PumpAllLocked();
            ArmTimerLocked(now);
        }
        if (mDetachReported && !mDisconnected && mOnDetached) {
            notify = std::move(mOnDetached);
            mOnDetached = nullptr;
        }
        if (!notify) {
            DrainLocked(lock);  // nothing to call without the lock first
            return;
        }
    }
    notify();
    Drain();
}

void BusPort::ArmTimerLocked(uint64_t nowMs)
{
    // The timing model: the end of a transfer's last frame is the host
    // controller's own interrupt, at its exact time rather than a tick.
    std::optional<uint64_t> next;
    std::optional<uint64_t> wireUs;
    for (const auto& t : mTransfers) {
        if (t->state == Transfer::State::Active && t->dueMs) {
            next = std::min(next.value_or(*t->dueMs), *t->dueMs);
        }
        if (t->onSchedule) {
            wireUs = std::min(wireUs.value_or(*t->wireDoneUs), *t->wireDoneUs);
        }
    }
    if (!mGone) {
        if (const std::optional<Milliseconds> event = mDevice->NextEventMs()) {
            next = std::min(next.value_or(*event), *event);
        }
        for (const Pipe* pipe : mPolledPipes) {
            if (!pipe->queue.empty() && pipe->nextPollMs > nowMs) {
                next = std::min(next.value_or(pipe->nextPollMs), pipe->nextPollMs);
            }
        }
    }
    if (!next && !wireUs) {
        CancelTimerLocked();
        return;
    }
    // At least a millisecond on, so that a device that keeps an event in the
    // past cannot keep the DPC running.
    const uint64_t delta = next ? (*next > nowMs ? *next - nowMs : 1) : 0;
    const int64_t fromNow = host::Now() + static_cast<int64_t>(delta) * kHundredNsPerMs;
    ArmedTimer arm{fromNow, false};
    if (wireUs) {
        constexpr int64_t kHundredNsPerUs = 10;
        const int64_t wireDue = static_cast<int64_t>(*wireUs) * kHundredNsPerUs;
        arm = {next ? std::min(wireDue, fromNow) : wireDue, true};
    }
    if (mArmed && mArmed->precise == arm.precise &&
        (mArmed->due == arm.due || (!arm.precise && KeepsArmedTimer(*mArmed, arm, *next, nowMs)))) {
        return;
    }
    mArmed = arm;
    if (arm.precise) {
        host::SetPreciseTimer(&mTimer, arm.due, &mTimerDpc);
    } else {
        KeSetTimer(&mTimer, RelativeMs(delta), &mTimerDpc);
    }
}

// A millisecond timer already set stays when it fires no later than the new
// one would and, for an event still to come, no earlier than the event's
// millisecond begins: setting it again at every step of a request would
// only push it later, at the cost of a timer insertion each time.
bool BusPort::KeepsArmedTimer(const ArmedTimer& armed, const ArmedTimer& arm, uint64_t nextMs, uint64_t nowMs)
{
    if (armed.due > arm.due) {
        return false;
    }
    return nextMs <= nowMs || armed.due >= static_cast<int64_t>(nextMs) * kHundredNsPerMs;
}

void BusPort::CancelTimerLocked()
{
    mArmed.reset();
    KeCancelTimer(&mTimer);
}

void BusPort::KickLocked()
{
    KeInsertQueueDpc(&mKickDpc, nullptr, nullptr);
}

// ---------------------------------------------------------------- test hooks

void BusPort::SetCompletionMode(CompletionMode mode)
{
    Locked lock(*this);
    mMode = mode;
}

void BusPort::PlanOutcome(const RequestKind& kind, uint32_t nth, const PlannedOutcome& outcome)
{
    Locked lock(*this);
    mPlans.Add(kind, nth, outcome);
}

size_t BusPort::ClearPlans()
{
    Locked lock(*this);
    const size_t pending = mPlans.Pending();
    mPlans.Clear();
    return pending;
}

void BusPort::HoldCompletions(uint8_t endpointAddress, bool hold)
{
    Locked lock(*this);
    if (hold) {
        mHoldEndpoints.insert(endpointAddress);
    } else {
        mHoldEndpoints.erase(endpointAddress);
    }
}

size_t BusPort::HeldCount() const
{
    Locked lock(*this);
    return mHeld.size();
}

void BusPort::CompleteHeld(const std::vector<size_t>& order)
{
    std::vector<Transfer*> chosen;
    {
        Locked lock(*this);
        const std::vector<Transfer*> held = mHeld;
        for (size_t index : order) {
            if (index >= held.size() || held[index]->state != Transfer::State::Held) {
                continue;  // out of range, or named twice
            }
            Transfer& t = *held[index];
            t.state = Transfer::State::Finished;
            mHeld.erase(std::find(mHeld.begin(), mHeld.end(), &t));
            if (t.cancelArmed && IoSetCancelRoutine(t.irp, nullptr) == nullptr) {
                continue;  // the cancel routine is running: it completes the transfer with its result
            }
            t.cancelArmed = false;
            chosen.push_back(TakeLocked(t));
        }
    }
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    for (Transfer* t : chosen) {
        CompleteNow(t);
    }
    KeLowerIrql(irql);
}

void BusPort::KeepThroughAborts(uint8_t endpointAddress, uint32_t aborts)
{
    Locked lock(*this);
    if (aborts == 0) {
        mKeptThroughAborts.erase(endpointAddress);
    } else {
        mKeptThroughAborts[endpointAddress] = aborts;
    }
}

void BusPort::ServiceDevice()
{
    Locked lock(*this);
    KickLocked();
}

size_t BusPort::Outstanding() const
{
    Locked lock(*this);
    return mTransfers.size();
}

bool BusPort::Configured() const
{
    Locked lock(*this);
    return mConfigured;
}

bool BusPort::Gone() const
{
    Locked lock(*this);
    return mGone;
}

}  // namespace usbsim
