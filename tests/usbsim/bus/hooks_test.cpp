// The bus's test hooks: planned outcomes, held completions released in a
// chosen order, transfers kept through aborts.
#include "tests/usbsim/bus/bus_fixture.h"

#include <memory>

namespace bustest {
namespace {

using usbsim::OutcomePlans;
using usbsim::PlannedOutcome;
using usbsim::RequestFacts;
using usbsim::RequestKind;
using usbsim::UrbStatuses;

constexpr UrbStatuses kTransferError{STATUS_UNSUCCESSFUL, USBD_STATUS_XACT_ERROR};

PlannedOutcome Fail(UrbStatuses statuses = kTransferError)
{
    PlannedOutcome outcome;
    outcome.statuses = statuses;
    return outcome;
}

TEST(OutcomePlans, CountsOnlyTheRequestsOfItsKind)
{
    const RequestFacts bulkIn{URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x82, std::nullopt};
    const RequestFacts bulkOut{URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x01, std::nullopt};
    const RequestFacts deviceDescriptor{URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, std::nullopt, 1};
    const RequestFacts configurationDescriptor{URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, std::nullopt, 2};
    struct Case {
        const char* name;
        RequestKind kind;
        uint32_t nth;
        std::vector<RequestFacts> requests;
        size_t chosen;  // index of the request that gets the outcome; requests.size() for none
    };
    const Case cases[] = {
        {"next of the endpoint", {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x82, {}}, 1, {bulkOut, bulkIn, bulkIn}, 1},
        {"second of the endpoint",
         {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x82, {}},
         2,
         {bulkIn, bulkOut, bulkIn},
         2},
        {"any endpoint", {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, {}, {}}, 2, {bulkOut, bulkIn}, 1},
        {"descriptor type",
         {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, {}, 2},
         1,
         {deviceDescriptor, configurationDescriptor},
         1},
        {"never reached", {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x82, {}}, 3, {bulkIn, bulkIn}, 2},
    };
    for (const Case& c : cases) {
        OutcomePlans plans;
        plans.Add(c.kind, c.nth, Fail());
        for (size_t i = 0; i < c.requests.size(); i++) {
            EXPECT_EQ(plans.Take(c.requests[i]).has_value(), i == c.chosen) << c.name << " request " << i;
        }
        EXPECT_EQ(plans.Pending(), c.chosen == c.requests.size() ? 1u : 0u) << c.name;
    }
}

TEST(OutcomePlans, TwoPlansOnOneRequestGiveTheFirstAndAreBothUsedUp)
{
    OutcomePlans plans;
    const RequestKind kind{URB_FUNCTION_CLASS_INTERFACE, {}, {}};
    plans.Add(kind, 1, Fail({STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID}));
    plans.Add(kind, 1, Fail());
    const auto outcome = plans.Take({URB_FUNCTION_CLASS_INTERFACE, {}, {}});
    ASSERT_TRUE(outcome && outcome->statuses);
    EXPECT_EQ(outcome->statuses->urb, USBD_STATUS_STALL_PID);
    EXPECT_EQ(plans.Pending(), 0u);
}

using HooksTest = ConfiguredBusTest;

// The failed read is not sent to the device and does not halt the pipe:
// the next read takes the answer.
TEST_F(HooksTest, AFailedReadWhoseSuccessorSucceeds)
{
    plugged.port->PlanOutcome({URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, kBulkIn, {}}, 1, Fail());
    Send("*IDN?\n");
    std::vector<uint8_t> buffer(kReadSize);
    URB failed = TransferUrb(pipes.bulkIn, buffer.data(), kReadSize, true);
    EXPECT_EQ(SubmitAndWait(pdo, &failed), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failed.UrbHeader.Status, USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(failed.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
    EXPECT_FALSE(instrument->EndpointHalted(kBulkIn));
    EXPECT_EQ(Payload(Read(kReadSize)), "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");
}

TEST_F(HooksTest, AShortLengthCutsWhatComesBack)
{
    plugged.port->PlanOutcome({URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, {}, USB_DEVICE_DESCRIPTOR_TYPE}, 1,
                              PlannedOutcome{std::nullopt, 8});
    uint8_t descriptor[18] = {};
    URB shortened = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, descriptor, sizeof descriptor);
    EXPECT_EQ(SubmitAndWait(pdo, &shortened), STATUS_SUCCESS);
    EXPECT_EQ(shortened.UrbControlDescriptorRequest.TransferBufferLength, 8u);
    URB whole = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, descriptor, sizeof descriptor);
    EXPECT_EQ(SubmitAndWait(pdo, &whole), STATUS_SUCCESS);
    EXPECT_EQ(whole.UrbControlDescriptorRequest.TransferBufferLength, 18u);

    // On an IN transfer the transfer ends at the length; the rest of that packet is lost.
    plugged.port->PlanOutcome({URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, kBulkIn, {}}, 1,
                              PlannedOutcome{std::nullopt, 20});
    Send("*IDN?\n");
    EXPECT_EQ(Read(kReadSize).size(), 20u);
}

// Data fills the reads in the order they were submitted; the hook then
// completes them in the order the test asks for.
TEST_F(HooksTest, HeldTransfersCompleteInTheChosenOrder)
{
    plugged.port->HoldCompletions(kBulkIn, true);
    std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(kReadSize));
    std::vector<URB> urbs;
    for (auto& buffer : buffers) {
        urbs.push_back(TransferUrb(pipes.bulkIn, buffer.data(), kReadSize, true));
    }
    std::vector<std::unique_ptr<UrbCall>> reads;
    for (URB& urb : urbs) {
        reads.push_back(std::make_unique<UrbCall>(pdo, &urb));
        EXPECT_EQ(reads.back()->Send(), STATUS_PENDING);
    }
    Send("*IDN?\n");
    Send("SYST:ERR:COUNT?\n");
    Send("*STB?\n");
    ASSERT_TRUE(WaitFor([&] { return plugged.port->HeldCount() == 3; }));
    for (auto& read : reads) {
        EXPECT_FALSE(read->Done());
    }

    plugged.port->CompleteHeld({2, 0, 1});
    for (auto& read : reads) {
        EXPECT_EQ(read->Wait(), STATUS_SUCCESS);
        EXPECT_EQ(read->completionIrql, DISPATCH_LEVEL);
    }
    EXPECT_LT(reads[2]->completionSequence, reads[0]->completionSequence);
    EXPECT_LT(reads[0]->completionSequence, reads[1]->completionSequence);
    auto answer = [&](size_t i) {
        buffers[i].resize(urbs[i].UrbBulkOrInterruptTransfer.TransferBufferLength);
        return Payload(buffers[i]);
    };
    EXPECT_EQ(answer(0), "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");
    EXPECT_EQ(answer(1), "0\n");
    EXPECT_EQ(answer(2), "0\n");  // *STB?: nothing to report
}

TEST_F(HooksTest, AHeldTransferCanStillBeCancelled)
{
    plugged.port->HoldCompletions(kBulkIn, true);
    std::vector<uint8_t> buffer(kReadSize);
    URB urb = TransferUrb(pipes.bulkIn, buffer.data(), kReadSize, true);
    UrbCall read(pdo, &urb);
    read.Send();
    Send("*IDN?\n");
    ASSERT_TRUE(WaitFor([&] { return plugged.port->HeldCount() == 1; }));
    EXPECT_TRUE(read.Cancel());
    EXPECT_EQ(read.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(plugged.port->HeldCount(), 0u);
    plugged.port->CompleteHeld({0});  // nothing left to complete
}

TEST_F(HooksTest, ATransferKeptThroughAnAbortGoesAtTheNextOne)
{
    plugged.port->KeepThroughAborts(kBulkIn, 1);
    uint8_t buffer[64];
    URB urb = TransferUrb(pipes.bulkIn, buffer, sizeof buffer, true);
    UrbCall read(pdo, &urb);
    EXPECT_EQ(read.Send(), STATUS_PENDING);

    URB first = PipeUrb(URB_FUNCTION_ABORT_PIPE, pipes.bulkIn);
    EXPECT_EQ(SubmitAndWait(pdo, &first), STATUS_SUCCESS);
    SleepMs(10);
    EXPECT_FALSE(read.Done());

    URB second = PipeUrb(URB_FUNCTION_ABORT_PIPE, pipes.bulkIn);
    EXPECT_EQ(SubmitAndWait(pdo, &second), STATUS_SUCCESS);
    EXPECT_EQ(read.Wait(), STATUS_CANCELLED);
}

}  // namespace
}  // namespace bustest
