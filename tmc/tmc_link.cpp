// Construction, binding, destruction and the operations of the link that
// only pass through to the streams or answer at once.
#include "tmc/tmc_link.h"

#include "frame/complete_request.h"

TmcLink::TmcLink()
    : lowerLink(nullptr), listener(nullptr), portDevice(nullptr), workerThread(), stopRequested(0),
      workerState(WorkerIdle), moreAnswerWanted(0), answersEnded(0), serviceRequested(0), abortFailures(0),
      rxHeldCount(0), rxCursor(nullptr), rxRemaining(0), txBuffer(nullptr), txLoan(nullptr), txCount(0), txReady(0),
      lastTag(0), capabilities(), tmcInterfaceNumber(0), bulkInEndpoint(0)
{
    KeInitializeSpinLock(&linkLock);
    KeInitializeSpinLock(&rxListLock);
    KeInitializeEvent(&wakeEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&answerEvent, NotificationEvent, FALSE);
    InitializeListHead(&rxList);
    // The streams need their lock even to be shut down unstarted.
    mControlIn.SetOwner(&linkLock);
    mDataIn.SetOwner(&linkLock);
    mDataOut.SetOwner(&linkLock);
}

void TmcLink::Bind(LowerDeviceLink* lower, LinkListener* port, PDEVICE_OBJECT device)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    lowerLink = lower;
    listener = port;
    portDevice = device;
    KeReleaseSpinLock(&linkLock, irql);
}

TmcLink::~TmcLink()
{
    mControlIn.ShutdownStream();
    mDataIn.ShutdownStream();
    mDataOut.ShutdownStream();
    // Held receive nodes go back before the streams destroy their pools.
    DropHeldNodes(false);
    configuration.ReleaseConfiguration();
    FreeTxBuffer();
    // Nothing copies any more: a loan never committed ends here.
    ReleaseTxBuffer(txLoan);
    txLoan = nullptr;
}

ULONG TmcLink::InterfaceVersion()
{
    return kLinkInterfaceVersion;
}

void TmcLink::DetachPort()
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    listener = nullptr;
    KeReleaseSpinLock(&linkLock, irql);
}

PWCHAR TmcLink::QueryPortName(PWCHAR buffer, ULONG byteSize)
{
    return nullptr;
}

NTSTATUS TmcLink::StartStreams(bool discardTransmit)
{
    // The writer never holds data of its own, so there is nothing to discard.
    const bool reset = parameters.clearFeatureOnStart;
    if (mControlIn.IsConfigured()) {
        (void)mControlIn.StartStream(reset);
    }
    (void)mDataIn.StartStream(reset);
    return mDataOut.StartStream(reset);
}

void TmcLink::StopStreams()
{
    if (mControlIn.IsConfigured()) {
        mControlIn.StopStream();
    }
    mDataIn.StopStream();
    mDataOut.StopStream();
}

NTSTATUS TmcLink::Open()
{
    return STATUS_SUCCESS;
}

// A USBTMC instrument has no baud rate, control lines or break.
NTSTATUS TmcLink::SetControlLines(PIRP request, ULONG lines)
{
    return CompleteRequest(request, STATUS_SUCCESS, 0);
}

NTSTATUS TmcLink::SetLineCoding(PIRP request, ULONG baud, UCHAR stopBits, UCHAR parity, UCHAR dataBits)
{
    return CompleteRequest(request, STATUS_SUCCESS, 0);
}

NTSTATUS TmcLink::SetBreak(PIRP request, bool on)
{
    return CompleteRequest(request, STATUS_SUCCESS, 0);
}

void TmcLink::RegistrationFailed() {}
