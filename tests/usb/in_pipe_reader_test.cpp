// The continuous IN reader on the fake device: reads kept in flight,
// delivery in submission order, recovery after a failed read, the device
// going away, and stopping with transfers that will not come back.
#include "tests/usb/usb_fixture.h"

#include "host/core/core.h"

#include <atomic>
#include <thread>

namespace {

constexpr int64_t k100nsPerMs = 10000;

class ReaderTest : public UsbTest {
protected:
    InPipeReader& reader() { return owner->reader; }

    // Starts a reader of count reads and waits until they are all out.
    void StartReading(ULONG count)
    {
        ConfigureReader(count);
        ASSERT_EQ(reader().StartStream(false), STATUS_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return device->HeldTransfers() == count; }));
    }

    size_t Transfers() { return device->Count(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER); }
    size_t Aborts() { return device->Count(URB_FUNCTION_ABORT_PIPE); }
    size_t Resets() { return device->Count(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL); }

    // Once things have settled: no read out, no reset, and only the transfers
    // counted so far were ever submitted.
    void ExpectStoppedWithoutRestart(size_t transfers)
    {
        Settle();
        EXPECT_EQ(device->HeldTransfers(), 0u);
        EXPECT_EQ(Resets(), 0u);
        EXPECT_EQ(Transfers(), transfers);
    }

    // The owner's start brings all reads out again.
    void ExpectOwnerRestarts(bool resetPipe, ULONG count = 3)
    {
        ASSERT_EQ(reader().StartStream(resetPipe), STATUS_SUCCESS);
        EXPECT_TRUE(WaitFor([&] { return device->HeldTransfers() == count; }));
    }

    // Lets every worker, DPC and timer due within limitMs of virtual time run.
    void Settle(LONGLONG limitMs = 2000)
    {
        LARGE_INTEGER interval;
        interval.QuadPart = -limitMs * k100nsPerMs;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
};

std::vector<uint8_t> Bytes(size_t n, uint8_t value)
{
    return std::vector<uint8_t>(n, value);
}

TEST_F(ReaderTest, KeepsEveryReadInFlightAndDeliversShortReadsWithTheirCount)
{
    StartReading(3);
    for (const UrbRecord& record : device->Records()) {
        if (record.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            EXPECT_EQ(record.pipe, FakeUsbDevice::PipeHandleOf(kBulkIn));
            EXPECT_EQ(record.length, 512u);
        }
    }
    device->CompleteTransfer(0, Bytes(5, 0xA1));
    device->CompleteTransfer(0, {});
    ASSERT_TRUE(WaitFor([&] { return device->HeldTransfers() == 3; })) << "each delivered read goes back out";
    EXPECT_EQ(owner->Delivered(), (std::vector<std::vector<uint8_t>>{Bytes(5, 0xA1), {}}));
    EXPECT_EQ(Transfers(), 5u);
}

TEST_F(ReaderTest, ReadsCompletingOutOfOrderAreDeliveredInSubmissionOrder)
{
    StartReading(3);
    device->CompleteTransfer(2, Bytes(3, 3));
    device->CompleteTransfer(1, Bytes(2, 2));
    EXPECT_TRUE(owner->Delivered().empty()) << "nothing overtakes the first read";
    device->CompleteTransfer(0, Bytes(1, 1));
    EXPECT_EQ(owner->Delivered(), (std::vector<std::vector<uint8_t>>{Bytes(1, 1), Bytes(2, 2), Bytes(3, 3)}));
}

TEST_F(ReaderTest, OneFailedReadAmongThreeGivesExactlyOneRecovery)
{
    const struct {
        const char* name;
        bool successorFirst;  // the second read succeeds before the first fails
        size_t delivered;
    } cases[] = {
        {"first read fails", false, 0},
        {"its successor has already succeeded", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner = std::make_unique<TestOwner>();
        const size_t aborts = Aborts();
        const size_t resets = Resets();
        StartReading(3);
        const size_t transfers = Transfers();
        if (c.successorFirst) {
            device->CompleteTransfer(1, Bytes(4, 4));
        }
        device->CompleteTransfer(0, {}, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);

        // Abort, reset, then three reads out again.
        ASSERT_TRUE(WaitFor([&] { return Resets() == resets + 1 && device->HeldTransfers() == 3; }));
        Settle();
        EXPECT_EQ(Aborts(), aborts + 1);
        EXPECT_EQ(Resets(), resets + 1);
        EXPECT_EQ(Transfers(), transfers + 3);
        EXPECT_EQ(owner->Delivered().size(), c.delivered);

        // Restarted with the error count cleared: reads flow again.
        device->CompleteTransfer(0, Bytes(6, 6));
        ASSERT_TRUE(WaitFor([&] { return device->HeldTransfers() == 3; }));
        EXPECT_EQ(owner->Delivered().back(), Bytes(6, 6));
    }
}

// A refill whose read fails at once is recovered while the submitting DPC is
// still on its way back from the bus driver: the recovery's start finds that
// loop active and leaves the submitting to it, which must not then stop on
// its own failed read and leave the restarted reader with nothing out.
TEST_F(ReaderTest, ARestartWhileAFailedReadIsOnItsWayBackStillGetsReadsOut)
{
    StartReading(1);
    std::atomic<bool> failing{false};
    std::atomic<bool> recovered{false};
    host::SetWorkItemReturnedHook([&] { recovered = true; });
    device->script = [&](const URB& urb) -> std::optional<UrbAnswer> {
        if (urb.UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && !failing.exchange(true)) {
            return Fails(USBD_STATUS_XACT_ERROR);
        }
        return std::nullopt;
    };
    std::atomic<bool> held{false};
    device->answered = [&](USHORT function) {
        if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && !held.exchange(true)) {
            while (!recovered) {
                host::Yield();  // the recovery gets the turn in the serial mode too
                std::this_thread::yield();
            }
        }
    };
    device->CompleteTransfer(0, Bytes(4, 4));

    EXPECT_TRUE(WaitFor([&] { return Resets() == 1 && device->HeldTransfers() == 1; }))
        << "the restarted reader has a read out";
    host::SetWorkItemReturnedHook(nullptr);
    device->answered = nullptr;
    device->script = nullptr;
    if (device->HeldTransfers() == 1) {
        device->CompleteTransfer(0, Bytes(6, 6));
        EXPECT_EQ(owner->Delivered().back(), Bytes(6, 6));
    }
}

TEST_F(ReaderTest, DeviceGoneStopsTheReaderWithoutRecovery)
{
    StartReading(3);
    device->CompleteTransfer(0, {}, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    device->CompleteTransfer(0, Bytes(2, 2));
    device->CompleteTransfer(0, {}, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    ExpectStoppedWithoutRestart(3);
    EXPECT_EQ(Aborts(), 0u);
    // Until its owner starts it again.
    ExpectOwnerRestarts(true);
}

TEST_F(ReaderTest, StopStreamAbortsAgainEveryHalfSecondUntilTransfersReturn)
{
    StartReading(2);
    device->abortsIgnored = 2;
    reader().StopStream();
    EXPECT_EQ(device->HeldTransfers(), 0u);
    std::vector<int64_t> aborts;
    for (const UrbRecord& record : device->Records()) {
        if (record.function == URB_FUNCTION_ABORT_PIPE) {
            aborts.push_back(record.at);
        }
    }
    ASSERT_EQ(aborts.size(), 3u);
    for (size_t i = 1; i < aborts.size(); i++) {
        EXPECT_GE(aborts[i] - aborts[i - 1], 500 * k100nsPerMs);
        EXPECT_LT(aborts[i] - aborts[i - 1], 500 * k100nsPerMs + host::TickLength() + k100nsPerMs);
    }

    // With nothing in flight a stop asks the device nothing.
    reader().StopStream();
    EXPECT_EQ(Aborts(), 3u);
}

TEST_F(ReaderTest, ASinkHoldingEveryNodeStopsReadingUntilItGivesOneBack)
{
    owner->keepNodes = true;
    StartReading(2);
    device->CompleteTransfer(0, Bytes(1, 1));
    device->CompleteTransfer(0, Bytes(1, 2));
    Settle();
    EXPECT_EQ(device->HeldTransfers(), 0u);
    EXPECT_EQ(Transfers(), 2u);

    owner->keepNodes = false;
    owner->ReleaseHeldNodes();
    EXPECT_TRUE(WaitFor([&] { return device->HeldTransfers() == 2; }));
}

TEST_F(ReaderTest, ShutdownIsFinal)
{
    StartReading(1);
    reader().ShutdownStream();
    const int64_t start = host::Now();
    reader().ShutdownStream();
    EXPECT_EQ(host::Now(), start) << "a second shutdown returns at once";
    EXPECT_EQ(reader().StartStream(false), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(device->HeldTransfers(), 0u);
}

TEST_F(ReaderTest, NoWorkItemForTheRecoveryLeavesNothingBehind)
{
    StartReading(3);
    host::FaultPlan plan;
    plan.service = "IoAllocateWorkItem";
    host::AddFault(plan);
    device->CompleteTransfer(0, {}, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    host::ClearFaults();
    // No recovery could be queued: the reader stays stopped, its other two
    // reads still out until the owner stops it.
    Settle();
    EXPECT_EQ(Resets(), 0u);
    reader().StopStream();
    ExpectStoppedWithoutRestart(3);

    // The owner starts it again, and the next failure is recovered.
    ExpectOwnerRestarts(false);
    device->CompleteTransfer(0, {}, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(WaitFor([&] { return Resets() == 1 && device->HeldTransfers() == 3; }));

    // Nothing counted for the failed queueing: shutting down does not wait.
    reader().StopStream();
    const int64_t start = host::Now();
    reader().ShutdownStream();
    EXPECT_LT(host::Now() - start, 5000 * k100nsPerMs);
}

TEST_F(ReaderTest, AnOwnersStopRacingTheRecoveryWins)
{
    StartReading(3);
    // The recovery's abort is ignored, so it waits half a second with the
    // stream's mutex released; the owner stops the reader meanwhile.
    device->abortsIgnored = 1;
    device->CompleteTransfer(0, {}, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    ASSERT_TRUE(WaitFor([&] { return Aborts() == 1; }));
    reader().StopStream();
    // The recovery does not bring back a reader its owner stopped...
    ExpectStoppedWithoutRestart(3);
    // ...and the owner's next start works as ever.
    ExpectOwnerRestarts(false);
}

TEST_F(ReaderTest, AnOwnersStartWhileTheRecoveryWaitsOutItsStopIsRecoveredToo)
{
    StartReading(3);
    // The recovery's first abort is ignored, so it waits half a second and
    // then aborts again, taking the reads of the owner's start with it.
    device->abortsIgnored = 1;
    device->CompleteTransfer(0, {}, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    ASSERT_TRUE(WaitFor([&] { return Aborts() == 1; }));
    ASSERT_EQ(reader().StartStream(false), STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return Aborts() >= 2 && Resets() >= 1 && device->HeldTransfers() == 3; }))
        << "the reader has its reads out again";
}

TEST_F(ReaderTest, AShutdownDuringRecoveryLeavesAReaderThatRecoversAgain)
{
    StartReading(3);
    device->abortsIgnored = 1;
    device->CompleteTransfer(0, {}, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    ASSERT_TRUE(WaitFor([&] { return Aborts() == 1; }));
    reader().ShutdownStream();
    EXPECT_EQ(Resets(), 0u);

    // As the link does at its next start: clear closing, configure, start.
    reader().ClearClosing();
    ConfigureReader(3);
    ASSERT_EQ(reader().StartStream(false), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return device->HeldTransfers() == 3; }));
    device->CompleteTransfer(0, {}, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(WaitFor([&] { return Resets() == 1 && device->HeldTransfers() == 3; }));
}

}  // namespace
