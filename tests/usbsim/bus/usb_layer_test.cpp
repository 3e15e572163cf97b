// The driver's USB layer (configuration, synchronous requests, the IN
// reader) on the simulated bus with the instrument, for the edge cases
// that depend on how a real bus behaves: time-outs of unanswered requests,
// the largest descriptor set, completions out of order, one recovery after
// a failed read, a device that goes, an abort that does not take.
#include "tests/usbsim/bus/bus_fixture.h"

#include "usb/control_request.h"
#include "usb/in_pipe_reader.h"
#include "usb/submit_urb_sync.h"
#include "usb/usb_configuration.h"
#include "usb/usb_pipe.h"

#include <gmock/gmock.h>

#include <memory>

namespace bustest {
namespace {

constexpr ULONG kReads = 3;
constexpr int64_t kHundredNsPerMs = 10000;

// Stands in for the link the reader belongs to: its spin lock, its sink.
class Owner final : public ReadSink {
public:
    Owner()
    {
        KeInitializeSpinLock(&linkLock);
        reader.SetOwner(&linkLock);
    }
    ~Owner()
    {
        if (reader.IsConfigured()) {
            reader.ShutdownStream();
        }
    }

    void DeliverRead(TransferNode* node) override
    {
        {
            // Not held across the host calls below: in the serial scheduling
            // mode a switch point inside them could hand the turn to a thread
            // that then blocks on this mutex, outside the host's sight.
            std::lock_guard guard(mutex);
            delivered.emplace_back(node->buffer, node->buffer + node->transferred);
        }
        TransferPool::ReturnNode(node);
        reader.Refill();
    }
    size_t DeliveredCount()
    {
        std::lock_guard guard(mutex);
        return delivered.size();
    }

    KSPIN_LOCK linkLock;
    UsbConfiguration configuration;
    InPipeReader reader;
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> delivered;
};

// Keeps every worker thread busy, so that a work item queued meanwhile (a
// stream's recovery) waits, until the gate is opened and the given thread
// then waits for something: the item runs while that thread is inside the
// call it was opened for.
class WorkerGate {
public:
    static constexpr int kWorkers = 2;  // the test main's default

    explicit WorkerGate(PDEVICE_OBJECT device) : mWaiter(KeGetCurrentThread())
    {
        for (PIO_WORKITEM& item : mItems) {
            item = IoAllocateWorkItem(device);
            IoQueueWorkItem(item, Hold, DelayedWorkQueue, this);
        }
        while (mHolding < kWorkers) {
            Pause();
        }
    }
    ~WorkerGate()
    {
        Open();
        while (mDone < kWorkers) {
            Pause();
        }
        for (PIO_WORKITEM item : mItems) {
            IoFreeWorkItem(item);
        }
    }
    void Open() { mOpen = true; }

private:
    static void Pause()
    {
        LARGE_INTEGER interval;
        interval.QuadPart = -kHundredNsPerMs;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    static void Hold(PDEVICE_OBJECT, PVOID context)
    {
        auto* self = static_cast<WorkerGate*>(context);
        self->mHolding++;
        while (!self->mOpen || !host::IsWaiting(self->mWaiter)) {
            Pause();
        }
        self->mDone++;
    }

    PKTHREAD mWaiter;
    PIO_WORKITEM mItems[kWorkers];
    std::atomic<int> mHolding{0};
    std::atomic<int> mDone{0};
    std::atomic<bool> mOpen{false};
};

class UsbLayerTest : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        PlugInstrument();
        link = Link();
        owner = std::make_unique<Owner>();
    }
    void TearDown() override
    {
        owner.reset();
        BusTest::TearDown();
    }

    void StartReader()
    {
        ASSERT_EQ(owner->configuration.PrepareSelectConfiguration(link), STATUS_SUCCESS);
        ASSERT_EQ(owner->configuration.SelectConfiguration(link), STATUS_SUCCESS);
        ASSERT_EQ(owner->reader.Configure(link, &owner->configuration, kBulkIn, FunctionDeviceObject(), owner.get(),
                                          kReads, kReadSize),
                  STATUS_SUCCESS);
        ASSERT_EQ(owner->reader.StartStream(false), STATUS_SUCCESS);
    }

    // A command with its answer request, through the driver's synchronous path.
    void Query(std::string_view text)
    {
        const USBD_PIPE_HANDLE out = owner->configuration.FindPipe(UsbdPipeTypeBulk, false)->PipeHandle;
        for (std::vector<uint8_t> message : {DevDepMsgOut(++tag, text), RequestDevDepMsgIn(++tag, kReadSize - 12)}) {
            URB urb = TransferUrb(out, message.data(), ULONG(message.size()), false);
            ASSERT_EQ(SubmitUrbSync(link, &urb), STATUS_SUCCESS);
        }
    }

    // The endpoint stalls the oldest read in flight; the trace starts there.
    void StallOldestRead()
    {
        bus->Trace().Clear();
        instrument->EditFaults([](usbsim::Faults& faults) { faults.stallNextTransfer.push_back(kBulkIn); });
        plugged.port->ServiceDevice();
    }
    // One reset since the stall, and every read out again.
    bool RecoveredOnce()
    {
        return Count(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) == 1 && plugged.port->Outstanding() == kReads;
    }

    size_t Count(USHORT function, usbsim::UrbStage stage = usbsim::UrbStage::Completed)
    {
        size_t n = 0;
        for (const usbsim::UrbEvent& event : bus->Trace().Events()) {
            n += event.function == function && event.stage == stage;
        }
        return n;
    }

    LowerDeviceLink* link = nullptr;
    std::unique_ptr<Owner> owner;
    uint8_t tag = 0;
};

std::string PayloadOf(const std::vector<uint8_t>& transfer)
{
    return transfer.size() > 12 ? std::string(transfer.begin() + 12, transfer.end()) : std::string();
}

TEST_F(UsbLayerTest, AControlRequestTheDeviceNeverAnswersTimesOutAfter500Ms)
{
    instrument->EditFaults([](usbsim::Faults& faults) {
        faults.unansweredControl.push_back({0xA1, usbsim::tmc::kGetCapabilities});
    });
    uint8_t capabilities[24];
    ULONG returned = 1;
    const int64_t start = host::Now();
    EXPECT_EQ(ControlRequest(link, URB_FUNCTION_CLASS_INTERFACE, usbsim::tmc::kGetCapabilities, 0, 0,
                             USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, capabilities, sizeof capabilities,
                             &returned),
              STATUS_IO_TIMEOUT);
    EXPECT_GE(host::Now() - start, kUsbRequestLimitMs * kHundredNsPerMs);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(plugged.port->Outstanding(), 0u);
    const auto completions = bus->Trace().Completions(URB_FUNCTION_CLASS_INTERFACE);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].urbStatus, USBD_STATUS_CANCELED);
}

TEST_F(UsbLayerTest, ADescriptorSetOf4096BytesIsReadAndOneOf4097IsRefused)
{
    bus->Unplug(plugged);
    struct Case {
        uint16_t total;
        NTSTATUS prepared;
        size_t configurationReads;
    };
    const Case cases[] = {{4096, STATUS_SUCCESS, 2}, {4097, STATUS_INVALID_PARAMETER, 1}};
    for (const Case& c : cases) {
        usbsim::TmcDeviceConfig config;
        config.serialNumber = "TOTAL" + std::to_string(c.total);
        config.descriptors.padTotalLength = c.total;
        PlugInstrument(config);
        ASSERT_EQ(instrument->ConfigurationBytes().size(), c.total);
        bus->Trace().Clear();
        UsbConfiguration configuration;
        EXPECT_EQ(configuration.PrepareSelectConfiguration(Link()), c.prepared) << c.total;
        EXPECT_EQ(Count(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE), c.configurationReads) << c.total;
        if (NT_SUCCESS(c.prepared)) {
            EXPECT_EQ(configuration.SelectConfiguration(Link()), STATUS_SUCCESS);
            EXPECT_TRUE(instrument->Configured());
        }
        bus->Unplug(plugged);
    }
}

TEST_F(UsbLayerTest, ReadsCompletingOutOfOrderAreDeliveredInSubmissionOrder)
{
    plugged.port->HoldCompletions(kBulkIn, true);
    StartReader();
    Query("*IDN?\n");
    Query("SYST:ERR:COUNT?\n");
    Query("*ESE?\n");
    ASSERT_TRUE(WaitFor([&] { return plugged.port->HeldCount() == kReads; }));
    plugged.port->HoldCompletions(kBulkIn, false);

    plugged.port->CompleteHeld({2});
    SleepMs(5);
    EXPECT_EQ(owner->DeliveredCount(), 0u);  // the later read waits for the earlier ones
    plugged.port->CompleteHeld({1, 0});
    ASSERT_TRUE(WaitFor([&] { return owner->DeliveredCount() == kReads; }));
    std::lock_guard guard(owner->mutex);
    EXPECT_THAT(PayloadOf(owner->delivered[0]), ::testing::StartsWith("Zorvsim,"));
    EXPECT_THAT(PayloadOf(owner->delivered[1]), ::testing::StartsWith("0\n"));
    EXPECT_THAT(PayloadOf(owner->delivered[2]), ::testing::StartsWith("0\n"));
}

// The endpoint stalls the oldest of three reads; the two behind it wait on
// the halted pipe until the recovery aborts them.
TEST_F(UsbLayerTest, AFailedReadAmongThreeInFlightRunsExactlyOneRecovery)
{
    StartReader();
    ASSERT_TRUE(WaitFor([&] { return plugged.port->Outstanding() == kReads; }));
    StallOldestRead();
    // Abort, wait, reset, three reads out again.
    ASSERT_TRUE(WaitFor([&] { return RecoveredOnce(); }));
    SleepMs(100);
    EXPECT_EQ(Count(URB_FUNCTION_ABORT_PIPE), 1u);
    EXPECT_EQ(Count(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL), 1u);
    EXPECT_EQ(plugged.port->Outstanding(), kReads);
    std::vector<USBD_STATUS> ended;
    for (const usbsim::UrbEvent& event : bus->Trace().Completions(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)) {
        ended.push_back(event.urbStatus);
    }
    EXPECT_THAT(ended, ::testing::ElementsAre(USBD_STATUS_STALL_PID, USBD_STATUS_CANCELED, USBD_STATUS_CANCELED));
    Query("*IDN?\n");
    ASSERT_TRUE(WaitFor([&] { return owner->DeliveredCount() == 1; }));
}

// The reader is shut down with its recovery queued and not yet run: the run
// finds it closing, does nothing, and leaves no recovery marked queued, so
// the reader started again recovers from its next failure.
TEST_F(UsbLayerTest, ARecoveryThatFindsTheReaderClosingLeavesTheNextOneFree)
{
    const struct {
        const char* name;
        bool configureAgain;
    } cases[] = {{"started again as it was", false}, {"configured again first", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner = std::make_unique<Owner>();
        StartReader();
        ASSERT_TRUE(WaitFor([&] { return plugged.port->Outstanding() == kReads; }));
        plugged.port->HoldCompletions(kBulkIn, true);
        StallOldestRead();
        ASSERT_TRUE(WaitFor([&] { return plugged.port->HeldCount() == 1; }));
        bus->Trace().Clear();
        {
            WorkerGate gate(FunctionDeviceObject());
            plugged.port->CompleteHeld({0});  // here, at DISPATCH_LEVEL: the recovery is queued
            gate.Open();                      // it runs once the shutdown waits
            owner->reader.ShutdownStream();   // which has marked the reader closing by then
        }
        plugged.port->HoldCompletions(kBulkIn, false);
        EXPECT_EQ(Count(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL), 0u) << "the run found it closing";

        owner->reader.ClearClosing();
        if (c.configureAgain) {
            ASSERT_EQ(owner->reader.Configure(link, &owner->configuration, kBulkIn, FunctionDeviceObject(), owner.get(),
                                              kReads, kReadSize),
                      STATUS_SUCCESS);
        }
        ASSERT_EQ(owner->reader.StartStream(true), STATUS_SUCCESS);  // also clears the halt
        ASSERT_TRUE(WaitFor([&] { return plugged.port->Outstanding() == kReads; }));
        StallOldestRead();
        EXPECT_TRUE(WaitFor([&] { return RecoveredOnce(); })) << "the next failure is recovered";
        owner.reset();
        ASSERT_TRUE(WaitFor([&] { return plugged.port->Outstanding() == 0; }));
    }
}

// The synchronous pipe transfer in both directions, on a halted endpoint
// until it is reset, and on a pipe never bound.
TEST_F(UsbLayerTest, SynchronousPipeTransfersTellAHaltedEndpoint)
{
    UsbPipe unbound;
    ULONG moved = 7;
    USBD_STATUS urbStatus = USBD_STATUS_STALL_PID;
    uint8_t byte = 0;
    bus->Trace().Clear();
    EXPECT_EQ(TransferSync(&unbound, 0, &byte, 1, &moved, &urbStatus), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(urbStatus, USBD_STATUS_SUCCESS);
    EXPECT_EQ(moved, 7u);
    EXPECT_TRUE(bus->Trace().Events().empty()) << "no request for a pipe never bound";

    ASSERT_EQ(owner->configuration.PrepareSelectConfiguration(link), STATUS_SUCCESS);
    ASSERT_EQ(owner->configuration.SelectConfiguration(link), STATUS_SUCCESS);
    UsbPipe out;
    UsbPipe in;
    ASSERT_EQ(BindPipe(&out, link, &owner->configuration, kBulkOut), STATUS_SUCCESS);
    ASSERT_EQ(BindPipe(&in, link, &owner->configuration, kBulkIn), STATUS_SUCCESS);
    auto send = [&](std::vector<uint8_t> message) {
        return TransferSync(&out, 0, message.data(), ULONG(message.size()), &moved, &urbStatus);
    };

    instrument->EditFaults([](usbsim::Faults& faults) { faults.stallNextTransfer.push_back(kBulkOut); });
    const struct {
        const char* name;
        USBD_STATUS urbStatus;
    } halted[] = {{"the STALL", USBD_STATUS_STALL_PID}, {"still halted", USBD_STATUS_ENDPOINT_HALTED}};
    for (const auto& c : halted) {
        EXPECT_FALSE(NT_SUCCESS(send(DevDepMsgOut(++tag, "*IDN?\n")))) << c.name;
        EXPECT_EQ(urbStatus, c.urbStatus) << c.name;
        EXPECT_TRUE(PipeHalted(urbStatus)) << c.name;
    }
    ASSERT_EQ(ResetPipe(&out), STATUS_SUCCESS);

    const std::vector<uint8_t> command = DevDepMsgOut(++tag, "*IDN?\n");
    ASSERT_EQ(send(command), STATUS_SUCCESS);
    EXPECT_EQ(moved, command.size());
    EXPECT_EQ(urbStatus, USBD_STATUS_SUCCESS);
    ASSERT_EQ(send(RequestDevDepMsgIn(++tag, kReadSize - 12)), STATUS_SUCCESS);
    std::vector<uint8_t> answer(kReadSize);
    ASSERT_EQ(TransferSync(&in, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, answer.data(), kReadSize, &moved,
                           &urbStatus),
              STATUS_SUCCESS);
    ASSERT_GT(moved, 12u);
    answer.resize(moved);
    EXPECT_THAT(PayloadOf(answer), ::testing::StartsWith("Zorvsim,"));
}

// A change the stream's transition table does not allow stops the system.
TEST_F(UsbLayerTest, ReopeningARunningReaderStops)
{
    StartReader();
    ASSERT_TRUE(WaitFor([&] { return plugged.port->Outstanding() == kReads; }));
    EXPECT_DEATH(owner->reader.ClearClosing(), "KeBugCheckEx");
}

TEST_F(UsbLayerTest, ADeviceThatHasGoneStopsTheReader)
{
    PFILE_OBJECT file = host::OpenFile(FunctionDeviceObject());  // keeps the stack through surprise removal
    StartReader();
    ASSERT_TRUE(WaitFor([&] { return plugged.port->Outstanding() == kReads; }));
    bus->Unplug(plugged);
    ASSERT_TRUE(WaitFor([&] { return plugged.port->Outstanding() == 0; }));
    const size_t submitted = Count(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, usbsim::UrbStage::Submitted);
    SleepMs(2000);
    EXPECT_EQ(Count(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, usbsim::UrbStage::Submitted), submitted);
    EXPECT_EQ(Count(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, usbsim::UrbStage::Submitted), 0u);
    for (const usbsim::UrbEvent& event : bus->Trace().Completions(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)) {
        EXPECT_EQ(event.urbStatus, USBD_STATUS_DEVICE_GONE);
    }
    owner.reset();
    host::CloseFile(file);
}

TEST_F(UsbLayerTest, StopStreamRepeatsAbortPipeEveryHalfSecondUntilTheTransfersReturn)
{
    StartReader();
    ASSERT_TRUE(WaitFor([&] { return plugged.port->Outstanding() == kReads; }));
    plugged.port->KeepThroughAborts(kBulkIn, 2);
    bus->Trace().Clear();
    const int64_t start = host::Now();
    owner->reader.StopStream();
    EXPECT_EQ(plugged.port->Outstanding(), 0u);

    std::vector<int64_t> aborts;
    for (const usbsim::UrbEvent& event : bus->Trace().Events()) {
        if (event.function == URB_FUNCTION_ABORT_PIPE && event.stage == usbsim::UrbStage::Submitted) {
            aborts.push_back(event.time - start);
        }
    }
    ASSERT_EQ(aborts.size(), 3u);
    EXPECT_LT(aborts[0], kAbortRepeatMs * kHundredNsPerMs);
    EXPECT_GE(aborts[1] - aborts[0], kAbortRepeatMs * kHundredNsPerMs);
    EXPECT_GE(aborts[2] - aborts[1], kAbortRepeatMs * kHundredNsPerMs);
    for (const usbsim::UrbEvent& event : bus->Trace().Completions(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)) {
        EXPECT_EQ(event.urbStatus, USBD_STATUS_CANCELED);
        EXPECT_GE(event.time - start, aborts[2]);
    }
}

}  // namespace
}  // namespace bustest
