// The object that talks USBTMC to one instrument: its configuration, the
// three pipe streams, the staging buffer of outgoing command text, the list
// of received answer data and the LinkWorker thread. The port embeds one
// and drives it through the virtual operations below (in slot order).
//
// Locks (the driver's order is written in usb/pipe_stream.h):
//   linkLock, up to DISPATCH_LEVEL: the staging fields as the port sees
//     them, rxCursor/rxRemaining, listener; the streams run their
//     completions and sink calls under it.
//   rxListLock, up to DISPATCH_LEVEL, taken under linkLock: rxList and
//     rxHeldCount.
// Handed between threads without a lock (atomics): txReady, txCount (the
// worker writes txCount = 0 before txReady = false, both with release),
// workerState, moreAnswerWanted, serviceRequested, stopRequested,
// answersEnded.
//
// Worker states: see WorkerEvent.
#pragma once

#include "frame/lower_device_link.h"
#include "frame/pool_object.h"
#include "frame/pool_tag.h"
#include "frame/system_thread.h"
#include "platform/wdk.h"
#include "tmc/link_listener.h"
#include "tmc/link_parameters.h"
#include "tmc/tmc_messages.h"
#include "usb/in_pipe_reader.h"
#include "usb/out_pipe_writer.h"
#include "usb/usb_configuration.h"

enum LinkWorkerState : LONG {
    WorkerIdle = 0,
    WorkerAwaitingAnswer = 1,  // a REQUEST_DEV_DEP_MSG_IN is outstanding
};

// What changes workerState, only through TmcLink::ChangeWorkerState; any
// other change stops the system.
//   event            by                 from                    to
//   AnswerRequested  the worker         Idle                    AwaitingAnswer
//   AnswerEnded      the bulk-IN sink   Idle, AwaitingAnswer    Idle
//   AnswerAborted    the worker         Idle, AwaitingAnswer    Idle
// From Idle, AnswerEnded is an answer that ended before the worker marked
// it awaited (the worker then stays Idle), or data arriving during an
// abort; AnswerAborted, an answer that ended while it was being aborted.
enum class WorkerEvent : LONG {
    AnswerRequested,
    AnswerEnded,
    AnswerAborted,
};

// How long the worker's waits inside an abort, and its waits while a
// command or a service request is pending, last at most.
constexpr LONGLONG kAnswerWaitMs = 500;
constexpr LONGLONG kPendingWorkRecheckMs = 500;
// A failed INITIATE_ABORT_BULK_IN is tried again this often before the
// reader is restarted and the command sent anyway.
constexpr ULONG kAbortRetries = 3;
constexpr ULONG kLinkInterfaceVersion = 0x200;

class TmcLink;

class ControlInSink final : public ReadSink {
public:
    void DeliverRead(TransferNode* node) override;
    TmcLink* link = nullptr;
};

class DataInSink final : public ReadSink {
public:
    void DeliverRead(TransferNode* node) override;
    TmcLink* link = nullptr;
};

class DataOutSink final : public WriteSink {
public:
    void NotifyWritable() override;
    TmcLink* link = nullptr;
};

// A pool object like every class of the driver: the port embeds it, and
// tests and tools that make one alone allocate it from pool.
class TmcLink : public PoolObject {
public:
    static constexpr ULONG kPoolTag = PoolTag("TLnk");

    TmcLink();

    // The port binds the link when it is created: where the link's USB
    // requests go, whom it reports to, and the device object that names it in
    // the event log and serves as its streams' work device.
    void Bind(LowerDeviceLink* lower, LinkListener* port, PDEVICE_OBJECT device);

    virtual ULONG InterfaceVersion();
    virtual void DetachPort();
    virtual NTSTATUS Start();
    virtual void Stop(bool unconfigure);
    virtual PWCHAR QueryPortName(PWCHAR buffer, ULONG byteSize);
    virtual NTSTATUS StartStreams(bool discardTransmit);
    virtual void StopStreams();
    virtual NTSTATUS Open();
    virtual void DiscardReceived();
    virtual const UCHAR* PeekReceived(PULONG length);
    virtual bool ConsumeReceived(ULONG count);
    virtual bool CanTransmit();
    virtual PUCHAR GetTransmitBuffer(PULONG space);
    virtual bool CommitTransmit(ULONG count, bool moreFollows);
    virtual ULONG PendingTransmitCount();
    virtual ULONG ReceivedCount();
    virtual NTSTATUS PurgeTransmit(PIRP request);
    virtual void PurgeReceive();
    virtual NTSTATUS SetControlLines(PIRP request, ULONG lines);
    virtual NTSTATUS SetLineCoding(PIRP request, ULONG baud, UCHAR stopBits, UCHAR parity, UCHAR dataBits);
    virtual NTSTATUS SetBreak(PIRP request, bool on);
    virtual void RegistrationFailed();
    ~TmcLink() override;

    // After Stop: the staged bytes dropped; returns how many there were.
    ULONG DiscardStaged();

    // For tests and tools: the parameters in use and the worker's state.
    const LinkParameters& Parameters() const { return parameters; }
    LinkWorkerState WorkerState() const { return static_cast<LinkWorkerState>(ReadAcquire(&workerState)); }
    // The bulk-IN sink entered as the reader enters it (under linkLock), for
    // the fuzz target, which has no bus; node comes from any TransferPool.
    void DeliverBulkIn(TransferNode* node);

private:
    friend class ControlInSink;
    friend class DataInSink;
    friend class DataOutSink;

    // link_start.cpp
    NTSTATUS StartSequence();
    NTSTATUS SelectInterface();
    NTSTATUS ConfigureStreams();
    NTSTATUS StartWorker();
    NTSTATUS Fail(PCWSTR text, NTSTATUS status);
    // A USBTMC class request on the default pipe; *length gets the answer's bytes.
    NTSTATUS SendClassRequest(const TmcClassRequest& request, PVOID answer, PULONG length);
    void FreeTxBuffer();
    static void ReleaseTxBuffer(PUCHAR buffer);

    // link_worker.cpp
    static KSTART_ROUTINE LinkWorker;
    void RunWorker();
    bool WaitForWork();
    void ChangeWorkerState(WorkerEvent event);
    void ActIdle();
    void ActAwaitingAnswer(bool waitedOut);
    void SendStagedCommand();
    void RequestAnswerAndAwait();
    NTSTATUS WriteBulkOutSync(PVOID buffer, ULONG length, PULONG moved);
    NTSTATUS RequestAnswer();
    NTSTATUS SendMessages();
    NTSTATUS InitiateAbort(PUCHAR status);
    NTSTATUS CheckAbortStatus(PUCHAR status);
    bool AbortAnswer();
    void WaitForAnswer();
    void NotifyTransmitDone();            // linkLock held
    void ReportFault(ULONG serialError);  // linkLock held
    bool StopRequested() const { return ReadAcquire(&stopRequested) != 0; }

    // link_receive.cpp
    void DeliverAnswer(TransferNode* node);        // linkLock held
    void DeliverNotification(TransferNode* node);  // linkLock held
    void DropHeldNodes(bool refill);               // takes linkLock, then rxListLock

    LowerDeviceLink* lowerLink;
    LinkListener* listener;
    PDEVICE_OBJECT portDevice;  // names the link in the event log; the streams' work device
    KSPIN_LOCK linkLock;
    LinkParameters parameters;
    SystemThread workerThread;
    KEVENT wakeEvent;  // synchronization: the only thing the worker waits for between steps
    volatile LONG stopRequested;
    volatile LONG workerState;  // LinkWorkerState
    volatile LONG moreAnswerWanted;
    KEVENT answerEvent;  // notification: an answer ended, or an IN transfer was rejected
    // Answers whose end the bulk-IN sink processed; advanced under linkLock,
    // wraps. The worker compares it across its answer request.
    volatile LONG answersEnded;
    volatile LONG serviceRequested;
    ULONG abortFailures;  // the worker's: INITIATE_ABORT_BULK_IN failures in a row

    InPipeReader mControlIn;
    ControlInSink controlInSink;
    InPipeReader mDataIn;
    DataInSink dataInSink;
    LIST_ENTRY rxList;  // held TransferNodes of mDataIn, oldest first; payload at the buffer start
    ULONG rxHeldCount;
    PUCHAR rxCursor;  // next unread byte of the oldest held node; null when not started
    ULONG rxRemaining;
    KSPIN_LOCK rxListLock;
    OutPipeWriter mDataOut;
    DataOutSink dataOutSink;

    PUCHAR txBuffer;  // writeBufferSize bytes, tag "txBu"; between a successful start and stop
    // The buffer GetTransmitBuffer lent the port, which copies into it
    // outside linkLock, until the loan's CommitTransmit; null when none.
    // Under linkLock:  null -> GetTransmitBuffer -> txBuffer -> CommitTransmit -> null.
    // A stop during a loan leaves the lent buffer to the loan, whose commit
    // frees it (txLoan is then no longer txBuffer).
    PUCHAR txLoan;
    volatile LONG txCount;
    volatile LONG txReady;
    UCHAR lastTag;
    TmcCapabilitiesAnswer capabilities;
    UsbConfiguration configuration;
    UCHAR tmcInterfaceNumber;
    UCHAR bulkInEndpoint;  // the address of mDataIn's pipe, for the abort requests
};
