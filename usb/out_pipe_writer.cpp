/*
 * Starts the bulk OUT stream through the base's BeginStart, tells the sink about room while
 * linkLock is held, and completes parked requests once both locks are released.
 */
#include "usb/out_pipe_writer.h"

#include "frame/complete_request.h"

OutPipeWriter::OutPipeWriter() : mSink(nullptr) {}

OutPipeWriter::~OutPipeWriter()
{
    CompleteParkedRequests();
    mPipe.Forget();
    mSink = nullptr;
}

NTSTATUS OutPipeWriter::Configure(LowerDeviceLink* lowerDeviceLink, const UsbConfiguration* configuration,
                                  UCHAR endpointAddress, PDEVICE_OBJECT workDevice, WriteSink* sink, ULONG count,
                                  ULONG bufferSize)
{
    bool bound = false;
    return ConfigureStream(&mSink, sink, lowerDeviceLink, configuration, endpointAddress, workDevice, count, bufferSize,
                           &bound);
}

NTSTATUS OutPipeWriter::StartStream(bool resetPipe)
{
    AcquireMutex();
    const NTSTATUS status = BeginStart(resetPipe);
    if (NT_SUCCESS(status)) {
        const KIRQL irql = AcquireLinkLock();
        // A pool without free nodes has no room to report, so the sink is not called even though
        // the start succeeded.
        if (mPool.FreeCount() > 0) {
            mSink->NotifyWritable();
        }
        ReleaseLinkLock(irql);
    }
    ReleaseMutex();
    // Completion can run other drivers' routines that call back in, so neither lock may be held
    // here.
    CompleteParkedRequests();
    return status;
}

void OutPipeWriter::CompleteParkedRequests()
{
    while (PIRP irp = mRestartQueue.Pop()) {
        (void)CompleteRequest(irp, STATUS_SUCCESS, 0);
    }
}
