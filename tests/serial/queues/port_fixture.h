// A stand-in for the port around the queues and events: its lock, its
// completion list, its settings, rings and statistics; and a test driver
// whose one buffered device hands reads, writes and wait-on-mask requests
// to it as the port's dispatch routines do. Bytes arrive and leave as the
// port's pumps would move them, under the port lock.
#pragma once

#include "host/core/host.h"
#include "platform/wdk.h"
#include "serial/completion_list.h"
#include "serial/dpc_completion_queue.h"
#include "serial/read_request_queue.h"
#include "serial/ring_buffer.h"
#include "serial/serial_events.h"
#include "serial/write_request_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

constexpr SERIAL_TIMEOUTS kOpenTimeouts = {0, 10, 2000, 10, 2000};  // RI, RM, RC, WM, WC at every open
constexpr ULONG kOpenQueueSize = 4096;

class FakePort : public TimedQueueOwner, public SerialEvents::Owner {
public:
    FakePort();

    KSPIN_LOCK& PortLock() override;
    CompletionList& Completions() override { return completions; }
    bool PretendsToSend() override { return !linkStarted && disConWriteMode == 1; }
    void SignalTxEmptyIfDrained() override;
    bool ServesRequests() override { return linkStarted || staticDeviceObject; }

    // The dispatch routines, as the port's.
    NTSTATUS Read(PIRP request);
    NTSTATUS Write(PIRP request);
    NTSTATUS WaitOnMask(PIRP request);

    // Runs once, the next time the port lock is asked for at DISPATCH_LEVEL
    // (a timer DPC), before it is taken.
    std::function<void()> beforeDpcTakesLock;
    // Read and Write find their request cancelled (as its owner's
    // CancelIoEx would leave it just before it reached the port).
    bool cancelOnArrival = false;

    KSPIN_LOCK lock;
    SerialSettings settings;  // the time-outs, the baud rate and the statistics the queues count
    bool linkStarted = true;
    bool staticDeviceObject = false;
    ULONG disConWriteMode = 0;
    ULONG txEmptySignals = 0;

    CompletionList completions;  // before the queues, which append to it as they go
    RingBuffer rxRing;
    RingBuffer txRing;
    ReadRequestQueue readQueue;
    WriteRequestQueue writeQueue;
    DpcCompletionQueue dpcCompletion;
    SerialEvents events;
};

class PortTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<host::PendingRequest> Read(ULONG length);
    std::unique_ptr<host::PendingRequest> Write(ULONG length);
    std::unique_ptr<host::PendingRequest> WaitOnMask();

    // Under the port lock: bytes arrive in the receive ring and move into
    // the oldest reads; the link takes bytes from the transmit ring and
    // writes refill it.
    void Arrive(const std::string& bytes);
    void Transmit(ULONG bytes);
    void SetTimeouts(const SERIAL_TIMEOUTS& timeouts);
    template <typename Body>
    void Locked(Body body)
    {
        const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&port->lock);
        body();
        KeReleaseSpinLock(&port->lock, irql);
        port->completions.CompleteDeferred();
    }

    std::unique_ptr<FakePort> port;

private:
    PDRIVER_OBJECT mDriver = nullptr;
    PDEVICE_OBJECT mDevice = nullptr;
};

// Virtual time.
void Sleep(ULONGLONG milliseconds);
ULONGLONG NowMs();
// Blocks until the request completes; the milliseconds from since to then.
ULONGLONG WaitMs(host::PendingRequest& request, ULONGLONG since);
