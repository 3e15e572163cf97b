#include "port_fixture.h"

namespace {

FakePort* gPort = nullptr;  // the device's port while a test runs

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_READ: return gPort->Read(irp);
    case IRP_MJ_WRITE: return gPort->Write(irp);
    case IRP_MJ_DEVICE_CONTROL: return gPort->WaitOnMask(irp);
    default:
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
}

NTSTATUS PortDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) {
        dispatch = Dispatch;
    }
    return STATUS_SUCCESS;
}

}  // namespace

FakePort::FakePort()
    : readQueue(*this, settings, rxRing), writeQueue(*this, settings, txRing), events(*this, dpcCompletion, completions)
{
    KeInitializeSpinLock(&lock);
}

KSPIN_LOCK& FakePort::PortLock()
{
    if (beforeDpcTakesLock && KeGetCurrentIrql() == DISPATCH_LEVEL) {
        auto hook = std::move(beforeDpcTakesLock);
        beforeDpcTakesLock = nullptr;
        hook();
    }
    return lock;
}

void FakePort::SignalTxEmptyIfDrained()
{
    if (txRing.Count() == 0) {
        txEmptySignals++;
    }
}

// The port's Read with no link to pump from: the ring is all there is.
NTSTATUS FakePort::Read(PIRP request)
{
    if (cancelOnArrival) {
        (void)IoCancelIrp(request);
    }
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    NTSTATUS status = readQueue.Submit(request);
    (void)readQueue.FillHeadRead();
    KeReleaseSpinLock(&lock, irql);
    if (status == TimedRequestQueue::kCompletedNow) {
        status = request->IoStatus.Status;
        IofCompleteRequest(request, IO_NO_INCREMENT);
    }
    completions.CompleteDeferred();
    return status;
}

NTSTATUS FakePort::Write(PIRP request)
{
    if (cancelOnArrival) {
        (void)IoCancelIrp(request);
    }
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    const NTSTATUS status = writeQueue.Submit(request);
    while (TrackedRequest* head = writeQueue.Head()) {
        (void)writeQueue.FillRingFromHeadWrite();
        if (writeQueue.Head() == head) {
            break;  // the ring is full
        }
    }
    KeReleaseSpinLock(&lock, irql);
    completions.CompleteDeferred();
    return status;
}

NTSTATUS FakePort::WaitOnMask(PIRP request)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    events.CompleteWaiter(0);
    const NTSTATUS status = events.WaitOnMask(request);
    events.RaiseEvents(0);
    KeReleaseSpinLock(&lock, irql);
    completions.CompleteDeferred();
    return status;
}

void PortTest::SetUp()
{
    ASSERT_EQ(host::LoadDriver({u"serialq", PortDriverEntry, {}}, &mDriver), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(mDriver, 0, nullptr, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &mDevice), STATUS_SUCCESS);
    mDevice->Flags |= DO_BUFFERED_IO;
    mDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    port = std::make_unique<FakePort>();
    gPort = port.get();
    ASSERT_TRUE(port->rxRing.Allocate(kOpenQueueSize));
    ASSERT_TRUE(port->txRing.Allocate(kOpenQueueSize));
    SetTimeouts(kOpenTimeouts);
    port->readQueue.EnableTimers();
    port->writeQueue.EnableTimers();
}

void PortTest::TearDown()
{
    if (port) {
        port->readQueue.DisableTimers();
        port->writeQueue.DisableTimers();
        port->readQueue.LockAndCancelAll();
        port->writeQueue.LockAndCancelAll();
        port->events.CompleteWaiter(0);
        port->completions.CompleteDeferred();
        KeFlushQueuedDpcs();
        port.reset();
    }
    gPort = nullptr;
    if (mDevice != nullptr) {
        IoDeleteDevice(mDevice);
    }
    host::UnloadDriver(mDriver);
}

std::unique_ptr<host::PendingRequest> PortTest::Read(ULONG length)
{
    host::Request request;
    request.major = IRP_MJ_READ;
    request.outputLength = length;
    return host::StartRequest(mDevice, request);
}

std::unique_ptr<host::PendingRequest> PortTest::Write(ULONG length)
{
    host::Request request;
    request.major = IRP_MJ_WRITE;
    for (ULONG i = 0; i < length; i++) {
        request.input.push_back(static_cast<uint8_t>(i));
    }
    return host::StartRequest(mDevice, request);
}

std::unique_ptr<host::PendingRequest> PortTest::WaitOnMask()
{
    host::Request request;
    request.major = IRP_MJ_DEVICE_CONTROL;
    request.ioControlCode = IOCTL_SERIAL_WAIT_ON_MASK;
    request.outputLength = sizeof(ULONG);
    return host::StartRequest(mDevice, request);
}

void PortTest::Arrive(const std::string& bytes)
{
    Locked([&] {
        ASSERT_EQ(port->rxRing.Put(reinterpret_cast<const UCHAR*>(bytes.data()), ULONG(bytes.size())), bytes.size());
        while (port->readQueue.FillHeadRead() != 0) {
        }
    });
}

void PortTest::Transmit(ULONG bytes)
{
    Locked([&] {
        std::vector<UCHAR> sent(bytes);
        ASSERT_EQ(port->txRing.Get(sent.data(), bytes), bytes);
        while (port->writeQueue.HasRequests() && port->writeQueue.FillRingFromHeadWrite() != 0) {
        }
    });
}

void PortTest::SetTimeouts(const SERIAL_TIMEOUTS& timeouts)
{
    Locked([&] { port->settings.SetTimeouts(timeouts); });
}

void Sleep(ULONGLONG milliseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -10000LL * LONGLONG(milliseconds);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

ULONGLONG NowMs()
{
    return ULONGLONG(host::Now()) / 10000;
}

ULONGLONG WaitMs(host::PendingRequest& request, ULONGLONG since)
{
    request.Wait();
    return NowMs() - since;
}
