// The continuous reader of an IN pipe (the link's bulk IN mDataIn and
// interrupt IN mControlIn): while running it keeps up to the pool's count
// of reads in flight, resubmits from a DPC, and hands completed reads to
// its sink strictly in submission order. The first failed read stops it and
// schedules one recovery; a device that has gone stops it for good, until
// its owner starts it again. A reader its owner wants running that has no
// read in flight and could not submit one (no request packet), or whose
// start could not reset the pipe, tries again every kReadRetryMs until it
// has a read in flight, its owner stops it or the device has gone: so an
// answer is never left unread, to arrive ahead of the next one.
//
// IRQL: Configure, StartStream, StopStream, ShutdownStream at PASSIVE_LEVEL;
// the read completion at up to DISPATCH_LEVEL; the DPC at DISPATCH_LEVEL.
// linkLock guards the in-flight list, the node states, mSubmitting, the
// error count and the sink calls; it is never held across IofCallDriver.
#pragma once

#include "usb/pipe_stream.h"
#include "usb/read_sink.h"

constexpr LONGLONG kReadRetryMs = 500;

class InPipeReader : public PipeStream {
public:
    InPipeReader();
    ~InPipeReader() override;

    // Binds the pipe with endpointAddress and builds a pool of count reads of
    // bufferSize bytes. STATUS_UNSUCCESSFUL for an endpoint the configuration
    // lacks, STATUS_NO_MEMORY when the pool cannot be built.
    NTSTATUS Configure(LowerDeviceLink* lowerDeviceLink, const UsbConfiguration* configuration, UCHAR endpointAddress,
                       PDEVICE_OBJECT workDevice, ReadSink* sink, ULONG count, ULONG bufferSize);
    NTSTATUS StartStream(bool resetPipe) override;
    // linkLock held: ask the DPC to submit free nodes (after the sink has
    // returned one).
    void Refill();
    // The owner starts, stops and shuts the reader down only once configured.
    bool IsConfigured() const { return mConfigured; }
    // Shut down for good and forget the pipe and the configured mark, for an
    // owner whose next configuration may have no such pipe; the owner may
    // configure it again. PASSIVE_LEVEL.
    void Unconfigure();

private:
    static IO_COMPLETION_ROUTINE ReadCompletion;
    static KDEFERRED_ROUTINE SubmitDpc;
    static KDEFERRED_ROUTINE RetryDpc;

    void SubmitReads();
    // linkLock held (released around each submission): submit free nodes
    // until stopped, out of nodes, or a submission failed.
    void SubmitWhileRunning(KIRQL* irql, bool* unsent);
    // False when no request packet could be allocated (nothing was sent).
    bool SubmitNode(TransferNode* node, NTSTATUS* status);
    void BuildRead(TransferNode* node);
    void OnReadComplete(PIRP irp, TransferNode* node);
    void FinishRead(TransferNode* node);
    void ArmRetry();  // linkLock held
    void Retry();

    ReadSink* mSink;
    KDPC mDpc;                 // runs SubmitReads
    LIST_ENTRY mInFlightList;  // submission order
    bool mSubmitting;          // a SubmitReads loop is active
    bool mSubmitAgain;         // linkLock; a SubmitReads call found the loop active
    KTIMER mRetryTimer;        // its DPC runs Retry
    KDPC mRetryDpc;
    bool mRetryArmed;  // linkLock; the armed timer counts as pending
    bool mConfigured;
};
