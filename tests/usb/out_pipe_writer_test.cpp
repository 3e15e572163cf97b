// The OUT writer: room reported at each start, its restart queue, and a
// stop that never needs the device.
#include "tests/usb/usb_fixture.h"

namespace {

// Both tests and Park reach the writer through owner at the moment of use, so a test that replaces
// owner works with the new writer from then on.
class WriterTest : public UsbTest {
protected:
    OutPipeWriter& writer() { return owner->writer; }

    // A request sent to the test driver's device and parked on the restart queue.
    std::unique_ptr<host::PendingRequest> Park()
    {
        // What Insert returns becomes the dispatch result, and STATUS_PENDING is what shows that
        // the request was parked. The hook stays installed until TearDown.
        gDeviceControlHook = [this](PIRP irp) { return writer().RestartQueue()->Insert(irp, false); };
        host::Request request;
        request.ioControlCode = 0x1234;
        auto pending = host::StartRequest(workDevice, request);
        // A fatal ASSERT needs a function returning void, so the check here is an EXPECT and the
        // request is handed back either way.
        EXPECT_EQ(pending->Returned(), STATUS_PENDING);
        return pending;
    }

    // The count runs over the whole life of the device, so a start that asks for no reset must
    // leave it where it was.
    size_t Resets() { return device->Count(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL); }
};

TEST_F(WriterTest, EverySuccessfulStartReportsRoomOnce)
{
    ConfigureWriter();
    EXPECT_EQ(owner->writable, 0) << "configuring reports nothing";
    ASSERT_EQ(writer().StartStream(true), STATUS_SUCCESS);
    EXPECT_EQ(owner->writable, 1);
    EXPECT_EQ(Resets(), 1u);
    writer().StopStream();
    ASSERT_EQ(writer().StartStream(false), STATUS_SUCCESS);
    EXPECT_EQ(owner->writable, 2);
    EXPECT_EQ(Resets(), 1u) << "no reset asked for";
}

TEST_F(WriterTest, ParkedRequestsCompleteWithSuccessWhateverTheStart)
{
    // Each case parks two requests before the start. The start's own result and the room report
    // differ between the cases, while the parked requests must end the same way in all three.
    const struct {
        const char* name;
        bool resetFails;
        bool shutDown;
        NTSTATUS started;
        int writable;
    } cases[] = {
        {"start succeeds", false, false, STATUS_SUCCESS, 1},
        {"reset fails", true, false, STATUS_UNSUCCESSFUL, 0},
        {"writer shut down", false, true, STATUS_UNSUCCESSFUL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new owner gives each case a writable count of zero and a writer that has not been shut
        // down. The device is kept, so ConfigureWriter selects its configuration again.
        owner = std::make_unique<TestOwner>();
        ConfigureWriter();
        // Set only after ConfigureWriter, so the script plays no part in the selection. Returning
        // nullopt leaves a request to the fake device's normal answer.
        device->script = [&](const URB& urb) -> std::optional<UrbAnswer> {
            if (c.resetFails && urb.UrbHeader.Function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
                return Fails(USBD_STATUS_STALL_PID);
            }
            return std::nullopt;
        };
        auto first = Park();
        auto second = Park();
        // The parked requests are looked at after StartStream, so the test does not say whether
        // the shutdown or the refused start completes them.
        if (c.shutDown) {
            writer().ShutdownStream();
        }
        EXPECT_EQ(writer().StartStream(true), c.started);
        EXPECT_EQ(owner->writable, c.writable);
        for (auto* parked : {first.get(), second.get()}) {
            // Done is asserted first, so Wait is called only on a request that has already
            // finished.
            ASSERT_TRUE(parked->Done());
            EXPECT_EQ(parked->Wait().status, STATUS_SUCCESS);
            EXPECT_EQ(parked->Wait().information, 0u);
        }
        EXPECT_EQ(writer().RestartQueue()->Count(), 0u);
        // The script holds a reference to this pass's case, so it must be gone before the pass
        // ends and before the next ConfigureWriter sends its requests.
        device->script = nullptr;
    }
}

TEST_F(WriterTest, AParkedRequestCancelledBeforeTheStartCompletesOnceAsCancelled)
{
    ConfigureWriter();
    auto cancelled = Park();
    auto kept = Park();
    EXPECT_TRUE(cancelled->Cancel());
    EXPECT_EQ(cancelled->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(writer().RestartQueue()->Count(), 1u);
    ASSERT_EQ(writer().StartStream(false), STATUS_SUCCESS);
    EXPECT_EQ(kept->Wait().status, STATUS_SUCCESS);
    // Asked again after the start: the start completes what is still queued and must not touch the
    // request that left the queue by cancellation.
    EXPECT_EQ(cancelled->Wait().status, STATUS_CANCELLED);
}

TEST_F(WriterTest, DestroyingTheWriterCompletesWhatIsParked)
{
    ConfigureWriter();
    auto parked = Park();
    // The TestOwner destructor shuts the writer down before the member itself is destroyed. From
    // here on writer() must not be called, as owner is null.
    owner.reset();
    ASSERT_TRUE(parked->Done());
    EXPECT_EQ(parked->Wait().status, STATUS_SUCCESS);
}

TEST_F(WriterTest, StoppingTheWriterNeverAbortsThePipe)
{
    ConfigureWriter();
    ASSERT_EQ(writer().StartStream(false), STATUS_SUCCESS);
    writer().StopStream();
    // TearDown destroys the owner, which calls ShutdownStream once more, so a second shutdown has
    // to be harmless.
    writer().ShutdownStream();
    EXPECT_EQ(device->Count(URB_FUNCTION_ABORT_PIPE), 0u);
}

TEST_F(WriterTest, AnEndpointTheConfigurationLacksKeepsTheOldPool)
{
    ConfigureWriter(2, 64);
    // No endpoint has address 0x07, so the call fails. It asks for 5 buffers of 128 bytes, yet the
    // pool must still show 2 of 64: a failed Configure may not give up the working pool.
    EXPECT_EQ(writer().Configure(link, &owner->configuration, 0x07, workDevice, owner.get(), 5, 128),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(writer().Pool()->Count(), 2u);
    EXPECT_EQ(writer().Pool()->BufferSize(), 64u);
}

}  // namespace
