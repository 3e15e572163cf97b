// Synchronous requests: what goes on the wire, the 500 ms limit, and what
// the caller is told about transferred bytes.
#include "tests/usb/usb_fixture.h"

#include "host/core/core.h"
#include "usb/control_request.h"
#include "usb/submit_urb_sync.h"

namespace {

using SyncRequestTest = UsbTest;

// System time counts in units of 100 ns, so the 500 ms limit is 5,000,000 units.
constexpr int64_t k100nsPerMs = 10000;

TEST_F(SyncRequestTest, ControlRequestPutsItsArgumentsIntoTheUrb)
{
    // The script copies the URB while the request is being handled, so the fields can still be
    // checked after ControlRequest has returned.
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST seen{};
    device->script = [&](const URB& urb) -> std::optional<UrbAnswer> {
        seen = urb.UrbControlVendorClassRequest;
        UrbAnswer answer;
        // Three bytes answer a request for 24, which makes the count of bytes moved differ from
        // the buffer size.
        answer.data = {1, 2, 3};
        return answer;
    };
    uint8_t buffer[24] = {};
    // The start value 99 is none of the expected results, so a call that forgets to write the
    // count is noticed.
    ULONG moved = 99;
    ASSERT_EQ(ControlRequest(link, URB_FUNCTION_CLASS_INTERFACE, 7, 0x1234, 5,
                             USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffer, sizeof(buffer), &moved),
              STATUS_SUCCESS);
    EXPECT_EQ(seen.Hdr.Function, URB_FUNCTION_CLASS_INTERFACE);
    EXPECT_EQ(seen.Hdr.Length, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    EXPECT_EQ(seen.Request, 7);
    EXPECT_EQ(seen.Value, 0x1234);
    EXPECT_EQ(seen.Index, 5);
    EXPECT_EQ(seen.TransferFlags, ULONG(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
    // The data buffer travels as a plain pointer, so the MDL field has to be null and not left
    // over from uninitialised memory.
    EXPECT_EQ(seen.TransferBufferMDL, nullptr);
    EXPECT_EQ(seen.RequestTypeReservedBits, 0);
    EXPECT_EQ(moved, 3u) << "the bytes that moved, not the buffer's size";
    EXPECT_EQ(buffer[2], 3);
}

TEST_F(SyncRequestTest, ARequestTheDeviceNeverAnswersTimesOutAfter500Ms)
{
    device->script = [](const URB&) -> std::optional<UrbAnswer> { return NeverAnswers(); };
    uint8_t buffer[2];
    ULONG moved = 99;
    const int64_t start = host::Now();
    EXPECT_EQ(ControlRequest(link, URB_FUNCTION_CLASS_ENDPOINT, 3, 1, kBulkIn, 3, buffer, sizeof(buffer), &moved),
              STATUS_IO_TIMEOUT);
    const int64_t elapsed = host::Now() - start;
    EXPECT_GE(elapsed, 500 * k100nsPerMs);
    // A wait can end late by up to one clock tick, and one more millisecond is allowed on top. The
    // lower bound is strict: giving up before 500 ms is an error.
    EXPECT_LT(elapsed, 500 * k100nsPerMs + host::TickLength() + k100nsPerMs);
    EXPECT_EQ(moved, 0u);
    // The buffer is a local array, so the device must no longer hold the transfer once the call
    // has returned.
    EXPECT_EQ(device->HeldTransfers(), 0u);
}

TEST_F(SyncRequestTest, TransferredCountIsReportedOnlyOnSuccess)
{
    const struct {
        const char* name;
        UrbAnswer answer;
        NTSTATUS status;
        ULONG moved;
    } cases[] = {
        {"short descriptor", {STATUS_SUCCESS, USBD_STATUS_SUCCESS, std::vector<uint8_t>(10, 1)}, STATUS_SUCCESS, 10},
        {"failure after some bytes",
         {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, std::vector<uint8_t>(10, 1)},
         STATUS_UNSUCCESSFUL,
         0},
        // A packet that succeeds around a failed URB is no success.
        {"URB failed inside a successful packet",
         {STATUS_SUCCESS, USBD_STATUS_STALL_PID, std::vector<uint8_t>(10, 1)},
         STATUS_UNSUCCESSFUL,
         0},
    };
    for (const auto& c : cases) {
        device->script = [&](const URB&) -> std::optional<UrbAnswer> { return c.answer; };
        uint8_t buffer[18];
        ULONG moved = 99;
        EXPECT_EQ(GetDescriptor(link, USB_DEVICE_DESCRIPTOR_TYPE, buffer, sizeof(buffer), &moved), c.status) << c.name;
        EXPECT_EQ(moved, c.moved) << c.name;
    }
}

TEST_F(SyncRequestTest, PipeRequestsOnAnUnboundPipeSendNothing)
{
    // A pipe that BindPipe has not filled has no device to send to, so both calls must fail before
    // a URB goes out.
    UsbPipe pipe;
    // Comparing with the count taken here keeps the test independent of any requests recorded
    // during setup.
    const size_t before = device->Records().size();
    EXPECT_EQ(ResetPipe(&pipe), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(AbortPipe(&pipe), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(device->Records().size(), before);
}

TEST_F(SyncRequestTest, PipeRequestsCarryThePipesHandle)
{
    SelectConfiguration();
    UsbPipe pipe;
    // Selection comes first because it is what brings the pipe handles that BindPipe copies.
    ASSERT_EQ(BindPipe(&pipe, link, &owner->configuration, kBulkOut), STATUS_SUCCESS);
    ASSERT_EQ(ResetPipe(&pipe), STATUS_SUCCESS);
    ASSERT_EQ(AbortPipe(&pipe), STATUS_SUCCESS);
    const auto records = device->Records();
    // This guards the index below: with fewer than two records, size() - 2 would wrap around to a
    // huge number.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2].function, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    EXPECT_EQ(records.back().function, URB_FUNCTION_ABORT_PIPE);
    EXPECT_EQ(records.back().pipe, FakeUsbDevice::PipeHandleOf(kBulkOut));
}

}  // namespace
