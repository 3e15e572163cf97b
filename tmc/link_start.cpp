// The link's start and stop: parameters, configuration, the USBTMC
// interface, the three streams, the capabilities request and the worker.
#include "frame/allocate_pool.h"
#include "frame/event_log.h"
#include "frame/pool_tag.h"
#include "frame/trace.h"
#include "tmc/tmc_link.h"
#include "usb/control_request.h"

namespace {

constexpr ULONG kTxBufferTag = PoolTag("txBu");
constexpr UCHAR kDeviceDescriptorType = 1;
constexpr ULONG kDeviceDescriptorBytes = 18;
constexpr UCHAR kTmcInterfaceClass = 0xFE;
constexpr UCHAR kTmcInterfaceSubClass = 3;
constexpr ULONG kControlInTransfers = 1;

}  // namespace

// Common exit for a failed start step: it logs the text, frees the staging buffer and hands the
// status back for the caller to return. It also serves the steps before the allocation, because
// ReleaseTxBuffer ignores null.
NTSTATUS TmcLink::Fail(PCWSTR text, NTSTATUS status)
{
    ZORV_TRACE("link", "start failed, status 0x%08x", static_cast<unsigned>(status));
    WriteEventLogEntry(portDevice, text, status);
    FreeTxBuffer();
    return status;
}

// The port looks at txBuffer under linkLock: it sees the buffer or none.
// A buffer the port is still copying into is not freed here: the commit
// that ends the loan frees it.
void TmcLink::FreeTxBuffer()
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    PUCHAR buffer = txBuffer;
    txBuffer = nullptr;
    // The loan is compared while linkLock is held, in the same section that clears txBuffer, so
    // the answer still holds when the lock is gone. The null test keeps a missing buffer from
    // matching an empty txLoan.
    const bool lent = buffer != nullptr && buffer == txLoan;
    KeReleaseSpinLock(&linkLock, irql);
    if (!lent) {
        ReleaseTxBuffer(buffer);
    }
}

void TmcLink::ReleaseTxBuffer(PUCHAR buffer)
{
    if (buffer != nullptr) {
        ExFreePoolWithTag(buffer, kTxBufferTag);
    }
}

NTSTATUS TmcLink::Start()
{
    NTSTATUS status = ReadLinkParameters(lowerLink->physicalDevice, &parameters);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    mControlIn.SetOwner(&linkLock);
    mDataIn.SetOwner(&linkLock);
    mDataOut.SetOwner(&linkLock);
    controlInSink.link = this;
    dataInSink.link = this;
    dataOutSink.link = this;
    mControlIn.ClearClosing();
    mDataIn.ClearClosing();
    mDataOut.ClearClosing();
    status = StartSequence();
    if (NT_SUCCESS(status)) {
        ZORV_TRACE("link", "started: read buffer %u x %u, write buffer %u",
                   static_cast<unsigned>(parameters.readBufferSize), static_cast<unsigned>(parameters.readBufferCount),
                   static_cast<unsigned>(parameters.writeBufferSize));
    }
    return status;
}

NTSTATUS TmcLink::StartSequence()
{
    UCHAR deviceDescriptor[kDeviceDescriptorBytes];
    ULONG length = 0;
    NTSTATUS status =
        GetDescriptor(lowerLink, kDeviceDescriptorType, deviceDescriptor, sizeof(deviceDescriptor), &length);
    if (NT_SUCCESS(status) && length != kDeviceDescriptorBytes) {
        status = STATUS_INVALID_BLOCK_LENGTH;
    }
    if (!NT_SUCCESS(status)) {
        return Fail(WIDE("Cannot get Device descriptor."), status);
    }
    status = configuration.PrepareSelectConfiguration(lowerLink);
    if (!NT_SUCCESS(status)) {
        return Fail(WIDE("PrepareSelectConfiguration failed."), status);
    }
    PUSBD_PIPE_INFORMATION bulkIn = configuration.FindPipe(UsbdPipeTypeBulk, true);
    if (bulkIn == nullptr) {
        return Fail(WIDE("Cannot find BULK IN pipe."), STATUS_UNSUCCESSFUL);
    }
    parameters.readBufferSize = ReadTransferSize(parameters.readBufferSize, bulkIn->MaximumPacketSize);
    bulkIn->MaximumTransferSize = parameters.readBufferSize;
    PUSBD_PIPE_INFORMATION bulkOut = configuration.FindPipe(UsbdPipeTypeBulk, false);
    if (bulkOut == nullptr) {
        return Fail(WIDE("Cannot find BULK OUT pipe."), STATUS_UNSUCCESSFUL);
    }
    parameters.writeBufferSize = RoundToPacketSize(parameters.writeBufferSize, bulkOut->MaximumPacketSize);
    bulkOut->MaximumTransferSize = parameters.writeBufferSize;

    // The staging buffer is sized once the OUT packet rounding is known.
    if (parameters.writeBufferSize == 0) {
        return Fail(WIDE("Bulk OUT packet size is 0."), STATUS_UNSUCCESSFUL);
    }
    PUCHAR buffer = static_cast<PUCHAR>(AllocatePool(NonPagedPool, parameters.writeBufferSize, kTxBufferTag, true));
    if (buffer == nullptr) {
        return Fail(WIDE("Cannot allocate  TX buffer."), STATUS_UNSUCCESSFUL);
    }
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    txBuffer = buffer;
    WriteRelease(&txCount, 0);
    WriteRelease(&txReady, 0);
    KeReleaseSpinLock(&linkLock, irql);

    status = configuration.SelectConfiguration(lowerLink);
    if (!NT_SUCCESS(status)) {
        return Fail(WIDE("SelectConfiguration failed."), status);
    }
    status = SelectInterface();
    if (NT_SUCCESS(status)) {
        status = ConfigureStreams();
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG answered = 0;
    status = SendClassRequest(GetCapabilitiesRequest(tmcInterfaceNumber), &capabilities, &answered);
    if (!NT_SUCCESS(status)) {
        return Fail(WIDE("GetTmcCapabilities failed."), status);
    }
    return StartWorker();
}

NTSTATUS TmcLink::SendClassRequest(const TmcClassRequest& request, PVOID answer, PULONG length)
{
    return ControlRequest(lowerLink, request.urbFunction, request.request, request.value, request.index,
                          request.transferFlags, answer, request.length, length);
}

NTSTATUS TmcLink::SelectInterface()
{
    for (UsbInterface* record = configuration.FirstInterface(); record != nullptr;
         record = configuration.NextInterface(record)) {
        const USBD_INTERFACE_INFORMATION* info = record->interfaceInformation;
        // The first interface matching both class and subclass wins; its number is kept for class
        // requests.
        if (info->Class == kTmcInterfaceClass && info->SubClass == kTmcInterfaceSubClass) {
            tmcInterfaceNumber = info->InterfaceNumber;
            return STATUS_SUCCESS;
        }
    }
    return Fail(WIDE("Cannot find TMC interface."), STATUS_UNSUCCESSFUL);
}

NTSTATUS TmcLink::ConfigureStreams()
{
    // Nodes held from before the last stop go back before the pool is rebuilt.
    DropHeldNodes(false);
    // The interrupt pipe of an earlier start may be gone from this one: the
    // old stream must not run on with its pipe handle.
    if (mControlIn.IsConfigured()) {
        mControlIn.Unconfigure();
    }

    NTSTATUS status;
    // The interrupt pipe is optional. Without one mControlIn stays unconfigured and the start goes
    // on, which is why Stop tests IsConfigured before shutting this stream down.
    if (PUSBD_PIPE_INFORMATION interruptIn = configuration.FindPipe(UsbdPipeTypeInterrupt, true)) {
        status = mControlIn.Configure(lowerLink, &configuration, interruptIn->EndpointAddress, portDevice,
                                      &controlInSink, kControlInTransfers, interruptIn->MaximumPacketSize);
        if (!NT_SUCCESS(status)) {
            return Fail(WIDE("No Memory to configure control IN pipe."), status);
        }
    }
    PUSBD_PIPE_INFORMATION bulkIn = configuration.FindPipe(UsbdPipeTypeBulk, true);
    if (bulkIn == nullptr) {
        return Fail(WIDE("Cannot find pipe bulk,IN."), STATUS_UNSUCCESSFUL);
    }
    bulkInEndpoint = bulkIn->EndpointAddress;
    status = mDataIn.Configure(lowerLink, &configuration, bulkInEndpoint, portDevice, &dataInSink,
                               parameters.readBufferCount, parameters.readBufferSize);
    if (!NT_SUCCESS(status)) {
        return Fail(WIDE("mDataIn->Configure failed."), status);
    }
    PUSBD_PIPE_INFORMATION bulkOut = configuration.FindPipe(UsbdPipeTypeBulk, false);
    if (bulkOut == nullptr) {
        return Fail(WIDE("Cannot find pipe bulk,OUT."), STATUS_UNSUCCESSFUL);
    }
    status = mDataOut.Configure(lowerLink, &configuration, bulkOut->EndpointAddress, portDevice, &dataOutSink,
                                parameters.writeBufferCount, parameters.writeBufferSize);
    if (!NT_SUCCESS(status)) {
        return Fail(WIDE("mDataOut->Configure failed."), status);
    }
    return STATUS_SUCCESS;
}

// A thread never joined from before keeps serving the link; a start that
// leaves no worker at all fails, since staged commands would never leave.
NTSTATUS TmcLink::StartWorker()
{
    // Stop leaves stopRequested at 1, so it must be cleared before the thread starts, or a new
    // worker could take the old request for its own.
    WriteRelease(&stopRequested, 0);
    WriteRelease(&moreAnswerWanted, 0);
    // A stop taken during abort retries leaves the next start all of them.
    abortFailures = 0;
    const NTSTATUS status = workerThread.Start(LinkWorker, this);
    if (!NT_SUCCESS(status) && workerThread.mThread == nullptr) {
        return Fail(WIDE("Cannot start the link worker thread."), status);
    }
    return STATUS_SUCCESS;
}

// Shuts down in reverse of the start: first the worker, then the streams, then the configuration,
// and last the staging buffer.
void TmcLink::Stop(bool unconfigure)
{
    ZORV_TRACE("link", "stopping%s", unconfigure ? ", unconfiguring the device" : "");
    // The flag is set before the event, so a worker woken by it already finds the stop request.
    WriteRelease(&stopRequested, 1);
    KeSetEvent(&wakeEvent, IO_NO_INCREMENT, FALSE);
    workerThread.Join();
    if (mControlIn.IsConfigured()) {
        mControlIn.ShutdownStream();
    }
    mDataIn.ShutdownStream();
    mDataOut.CompleteParkedRequests();
    mDataOut.ShutdownStream();
    // A start that failed early may have left nothing configured, hence the test.
    if (configuration.IsConfigured()) {
        configuration.Unconfigure(lowerLink, unconfigure);
    }
    // Does nothing when Fail has already freed the buffer, because txBuffer is then null.
    FreeTxBuffer();
}
