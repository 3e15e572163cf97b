// The stream of the bulk OUT pipe (the link's mDataOut). The link sends its
// messages synchronously through this pipe, so the writer never has a
// transfer of its own in flight: stopping it never aborts anything. It
// binds the pipe, resets it on start, reports transmit room, and parks
// requests that complete at its next start or its destruction.
//
// IRQL: Configure, StartStream, StopStream, ShutdownStream at PASSIVE_LEVEL.
// NotifyWritable runs under linkLock; parked requests are completed outside
// the mutex and outside linkLock.
#pragma once

#include "frame/irp_queue.h"
#include "usb/pipe_stream.h"
#include "usb/write_sink.h"

class OutPipeWriter : public PipeStream {
public:
    OutPipeWriter();
    ~OutPipeWriter() override;

    // A binding that fails (STATUS_UNSUCCESSFUL) keeps the old pool; the pool
    // of count nodes of bufferSize bytes is the writer's transmit reserve.
    NTSTATUS Configure(LowerDeviceLink* lowerDeviceLink, const UsbConfiguration* configuration, UCHAR endpointAddress,
                       PDEVICE_OBJECT workDevice, WriteSink* sink, ULONG count, ULONG bufferSize);
    // Reports room once on success; completes the parked requests whatever
    // the result, also when the writer is closed.
    NTSTATUS StartStream(bool resetPipe) override;

    // Requests that wait for the next start (the link's transmit purge).
    IrpQueue* RestartQueue() { return &mRestartQueue; }
    // Each parked request completes with STATUS_SUCCESS and no information.
    void CompleteParkedRequests();

private:
    WriteSink* mSink;
    IrpQueue mRestartQueue;
};
