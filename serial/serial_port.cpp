// The port object's construction and destruction, its static id, its lock
// operations and capabilities, and its side of the link's reports.
#include "serial/serial_port.h"

#include "frame/device_extension.h"

SerialPort::SerialPort()
{
    deviceName.Buffer = deviceNameBuffer;
    deviceName.Length = 0;
    deviceName.MaximumLength = kDeviceNameBytes;
    dosDeviceName.Buffer = dosDeviceNameBuffer;
    dosDeviceName.Length = 0;
    dosDeviceName.MaximumLength = kDeviceNameBytes;
    KeInitializeSpinLock(&portLock);
    KeInitializeSpinLock(&dpcLock);
    InitializeListHead(&portListEntry.links);
    portListEntry.port = this;
    KeInitializeEvent(&txEmptyEvent, NotificationEvent, TRUE);
    KeInitializeMutex(&openMutex, 0);
    KeInitializeTimer(&flushTimer);
    KeInitializeDpc(&flushTimerDpc, FlushTimerDpc, this);
    KeInitializeDpc(&transmitDoneDpc, TransmitDoneDpc, this);
    KeInitializeDpc(&receiveDpc, ReceiveDpc, this);
}

SerialPort::~SerialPort()
{
    // A request to the static device object may have passed the routing
    // while the last reference went: wait until every holder of its remove
    // lock has left before anything it could touch is freed. The last
    // reference is never dropped inside one of the port's own handlers, so
    // this wait never waits for itself.
    if (mDeviceObject != nullptr) {
        DeviceExtensionHeader* header = HeaderOf(mDeviceObject);
        if (NT_SUCCESS(IoAcquireRemoveLock(&header->removeLock, this))) {
            IoReleaseRemoveLockAndWait(&header->removeLock, this);
        }
    }
    FlushAndCancelDpcs();
    (void)DeleteComLink();
    if (closeWorkItem != nullptr) {
        IoFreeWorkItem(closeWorkItem);
    }
    // Interface names persist for the port's life; the members below go in
    // reverse order of declaration: static id, link, then the rest, and the
    // DeviceBase part deletes the static device object last.
    RtlFreeUnicodeString(&comPortInterface);
    RtlFreeUnicodeString(&userInterface);
}

// Nothing may run in the port once its members go: the link no longer
// reports (no DPC is queued any more), the timers are cancelled, and a DPC
// still queued or running, the deferred completions' included, has finished
// (KeRemoveQueueDpc would not wait for one that is running).
void SerialPort::FlushAndCancelDpcs()
{
    tmcLink.DetachPort();
    (void)KeCancelTimer(&flushTimer);
    // Normally no handle is open any more once the last reference goes.
    EndOpenState();
    CompleteFlushes(STATUS_CANCELLED);
    events.CompleteWaiter(0);
    completionList.CompleteDeferred();
    KeFlushQueuedDpcs();
}

bool SerialPort::BeginOpenState()
{
    auto* state = new (NonPagedPool, OpenState::kPoolTag) OpenState(*this, DefaultLineState);
    if (state == nullptr) {
        return false;
    }
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&openState), state);
    PublishFlagChars();
    KeReleaseSpinLock(&portLock, irql);
    return true;
}

// A DPC that found the state before it was unpublished holds the port lock
// while it uses it; the queues' timer DPCs and the flush of queued DPCs
// cover those that reach it through its queues.
void SerialPort::EndOpenState()
{
    OpenState* ending = Open();
    if (ending == nullptr) {
        return;
    }
    ending->DisableTimers();
    ending->CancelRequests();
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&openState), nullptr);
    PublishFlagChars();
    KeReleaseSpinLock(&portLock, irql);
    KeFlushQueuedDpcs();
    delete ending;
    completionList.CompleteDeferred();
}

void SerialPort::PublishFlagChars()
{
    OpenState* state = Open();
    const SerialSettings none;
    const SerialSettings& settings = state != nullptr ? state->Settings() : none;
    WriteRelease(&rxFlagChars,
                 static_cast<LONG>(settings.EofChar | settings.ErrorChar << 8 | settings.EventChar << 16));
}

// The transmit side is empty when neither the ring nor the link holds a byte.
bool SerialPort::TransmitSideEmpty()
{
    TmcLink* active = Link();
    OpenState* state = Open();
    const ULONG ringed = state != nullptr ? state->TxRing().Count() : 0;
    return ringed + (active != nullptr ? active->PendingTransmitCount() : 0) == 0;
}

void SerialPort::SignalTxEmptyIfDrained()
{
    if (TransmitSideEmpty()) {
        KeSetEvent(&txEmptyEvent, IO_NO_INCREMENT, FALSE);
    }
}

void SerialPort::ServeFunctionDevice(PDEVICE_OBJECT device, PCWSTR deviceObjectName)
{
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, deviceObjectName);
    RtlCopyUnicodeString(&deviceName, &source);
    portDevice = device;
}

void SerialPort::BindToStack(LowerDeviceLink* lower)
{
    lowerLink = lower;
    tmcLink.Bind(lower, this, portDevice);
    if (IsStatic()) {
        portDevice->StackSize = static_cast<CHAR>(lower->nextLowerDevice->StackSize + 1);
    }
}

bool SerialPort::SetStaticId(PCWSTR text)
{
    return staticId.Assign(text);
}

void SerialPort::LockPort()
{
    KeWaitForSingleObject(&openMutex, Executive, KernelMode, FALSE, nullptr);
}

void SerialPort::UnlockPort()
{
    KeReleaseMutex(&openMutex, FALSE);
}

void SerialPort::AdjustCapabilities(PDEVICE_CAPABILITIES capabilities)
{
    // Unplugging an instrument is normal use, not an unsafe removal.
    capabilities->SurpriseRemovalOK = TRUE;
}

ULONG SerialPort::InterfaceVersion()
{
    return kLinkInterfaceVersion;
}

// The link has no modem lines to report and never offers a port name; the
// slots exist because the interface has them.
void SerialPort::LineStateChanged(ULONG lineState) {}

PWCHAR SerialPort::QueryPortName(PWCHAR buffer, ULONG byteSize)
{
    return nullptr;
}
