// The request blocks of the USB bus contract on the simulated bus with the
// instrument: what each function does, how transfers end, the failures a
// client sees, cancellation and the completion contexts.
#include "tests/usbsim/bus/bus_fixture.h"

#include "usbsim/tmc_wire.h"

#include <algorithm>
#include <memory>

namespace bustest {
namespace {

using UrbTest = ConfiguredBusTest;

TEST_F(UrbTest, SelectConfigurationFillsTheInterfaceAndGivesEveryPipeAHandle)
{
    const USBD_INTERFACE_INFORMATION& info = select->UrbSelectConfiguration.Interface;
    EXPECT_NE(select->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_EQ(info.Class, 0xFE);
    EXPECT_EQ(info.SubClass, 3);
    EXPECT_EQ(info.Protocol, 1);
    ASSERT_EQ(info.NumberOfPipes, 3u);
    const USBD_PIPE_TYPE types[] = {UsbdPipeTypeBulk, UsbdPipeTypeBulk, UsbdPipeTypeInterrupt};
    const UCHAR addresses[] = {kBulkOut, kBulkIn, kInterruptIn};
    for (ULONG i = 0; i < 3; i++) {
        const USBD_PIPE_INFORMATION& pipe = *(&info.Pipes[0] + i);
        EXPECT_EQ(pipe.EndpointAddress, addresses[i]);
        EXPECT_EQ(pipe.PipeType, types[i]);
        EXPECT_EQ(pipe.MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);  // the client's, untouched
    }
    EXPECT_EQ(info.Pipes[0].MaximumPacketSize, 512);
    EXPECT_NE(pipes.bulkOut, pipes.bulkIn);
    EXPECT_TRUE(instrument->Configured());
    EXPECT_TRUE(plugged.port->Configured());

    // Without a descriptor the device is unconfigured and the handles die.
    URB unconfigure{};
    unconfigure.UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
    unconfigure.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    EXPECT_EQ(SubmitAndWait(pdo, &unconfigure), STATUS_SUCCESS);
    EXPECT_FALSE(instrument->Configured());
    EXPECT_FALSE(plugged.port->Configured());
    uint8_t byte = 0;
    URB stale = TransferUrb(pipes.bulkIn, &byte, 1, true);
    EXPECT_EQ(SubmitAndWait(pdo, &stale), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(UrbTest, ACommandGoesOutAndItsAnswerComesInThroughABufferOrAnMdl)
{
    Send("*IDN?\n");
    EXPECT_EQ(Payload(Read(kReadSize)), "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");

    Send("*IDN?\n");
    void* buffer = ExAllocatePoolWithTag(NonPagedPool, kReadSize, host::PoolTag("BtMd"));
    PMDL mdl = IoAllocateMdl(buffer, kReadSize, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    URB in = TransferUrb(pipes.bulkIn, nullptr, kReadSize, true, mdl);
    EXPECT_EQ(SubmitAndWait(pdo, &in), STATUS_SUCCESS);
    const auto* bytes = static_cast<uint8_t*>(buffer);
    EXPECT_EQ(Payload({bytes, bytes + in.UrbBulkOrInterruptTransfer.TransferBufferLength}),
              "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");
    IoFreeMdl(mdl);
    ExFreePool(buffer);
}

// An IN transfer ends on a short packet, on a zero-length packet, or when
// its buffer is full, whatever the answer's length.
TEST_F(UrbTest, AnInTransferEndsOnAShortOrZeroLengthPacketOrAFullBuffer)
{
    struct Case {
        const char* name;
        std::string command;
        std::vector<ULONG> capacities;
        std::vector<ULONG> lengths;
    };
    const Case cases[] = {
        // 12 + 49 + 3 alignment bytes: one short packet.
        {"short packet", "*IDN?\n", {kReadSize}, {64}},
        // 12 + "#3494" + 494 + "\n" = 512: a whole packet, then a zero-length one.
        {"zero-length packet", "DATA:BLOCK? 494\n", {kReadSize}, {512}},
        // 12 + 1006 + 2 alignment bytes = 1020 in two buffers of one packet each.
        {"full buffer", "DATA:BLOCK? 1000\n", {512, 512}, {512, 508}},
    };
    for (const Case& c : cases) {
        Send(c.command);
        for (size_t i = 0; i < c.capacities.size(); i++) {
            EXPECT_EQ(Read(c.capacities[i]).size(), c.lengths[i]) << c.name << " transfer " << i;
        }
    }
}

TEST_F(UrbTest, AbortPipeCompletesThePipesOutstandingTransfersBeforeItself)
{
    uint8_t a[64], b[64];
    URB first = TransferUrb(pipes.bulkIn, a, sizeof a, true);
    URB second = TransferUrb(pipes.bulkIn, b, sizeof b, true);
    UrbCall readA(pdo, &first), readB(pdo, &second);
    EXPECT_EQ(readA.Send(), STATUS_PENDING);
    EXPECT_EQ(readB.Send(), STATUS_PENDING);
    SleepMs(10);
    EXPECT_FALSE(readA.Done());
    EXPECT_EQ(plugged.port->Outstanding(), 2u);

    URB abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, pipes.bulkIn);
    UrbCall aborting(pdo, &abort);
    aborting.Send();
    EXPECT_EQ(aborting.Wait(), STATUS_SUCCESS);
    EXPECT_TRUE(readA.Done());
    EXPECT_TRUE(readB.Done());
    EXPECT_EQ(readA.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(first.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(second.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(plugged.port->Outstanding(), 0u);
}

TEST_F(UrbTest, AStalledPipeFailsItsTransfersUntilItIsReset)
{
    instrument->EditFaults([](usbsim::Faults& faults) { faults.stallNextTransfer.push_back(kBulkIn); });
    uint8_t buffer[64];
    URB stalled = TransferUrb(pipes.bulkIn, buffer, sizeof buffer, true);
    EXPECT_EQ(SubmitAndWait(pdo, &stalled), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled.UrbHeader.Status, USBD_STATUS_STALL_PID);
    URB halted = TransferUrb(pipes.bulkIn, buffer, sizeof buffer, true);
    EXPECT_EQ(SubmitAndWait(pdo, &halted), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(halted.UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
    EXPECT_TRUE(instrument->EndpointHalted(kBulkIn));

    URB reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipes.bulkIn);
    EXPECT_EQ(SubmitAndWait(pdo, &reset), STATUS_SUCCESS);
    EXPECT_FALSE(instrument->EndpointHalted(kBulkIn));
    Send("*IDN?\n");
    EXPECT_EQ(Read(kReadSize).size(), 64u);
}

TEST_F(UrbTest, ClassRequestsHandTheSetupPacketToTheDevice)
{
    uint8_t capabilities[24] = {};
    URB interface = ClassUrb(URB_FUNCTION_CLASS_INTERFACE, usbsim::tmc::kGetCapabilities, 0, 0, capabilities,
                             sizeof capabilities, true);
    EXPECT_EQ(SubmitAndWait(pdo, &interface), STATUS_SUCCESS);
    EXPECT_EQ(interface.UrbControlVendorClassRequest.TransferBufferLength, 24u);
    EXPECT_EQ(capabilities[0], usbsim::tmc::kStatusSuccess);

    uint8_t status[2] = {};
    URB endpoint = ClassUrb(URB_FUNCTION_CLASS_ENDPOINT, usbsim::tmc::kInitiateAbortBulkIn, 1, kBulkIn, status,
                            sizeof status, true);
    EXPECT_EQ(SubmitAndWait(pdo, &endpoint), STATUS_SUCCESS);
    EXPECT_EQ(endpoint.UrbControlVendorClassRequest.TransferBufferLength, 2u);
    EXPECT_NE(status[0], 0);  // a USBTMC_status: the instrument answered

    const auto requests = bus->Trace().Completions(URB_FUNCTION_CLASS_ENDPOINT);
    ASSERT_EQ(requests.size(), 1u);
    const auto submitted = bus->Trace().Events();
    const auto sent = std::find_if(submitted.begin(), submitted.end(), [&](const usbsim::UrbEvent& e) {
        return e.stage == usbsim::UrbStage::Submitted && e.id == requests[0].id;
    });
    ASSERT_NE(sent, submitted.end());
    ASSERT_TRUE(sent->setup);
    EXPECT_EQ(sent->setup->bmRequestType, 0xA2);
    EXPECT_EQ(sent->setup->wIndex, kBulkIn);
    EXPECT_EQ(sent->setup->wLength, 2);
}

TEST_F(UrbTest, RequestsTheBusCannotServeFailWithThePlatformsPairOfStatuses)
{
    uint8_t buffer[64];
    struct Case {
        const char* name;
        URB urb;
        NTSTATUS irp;
        USBD_STATUS usbd;
    };
    URB unknown{};
    unknown.UrbHeader.Length = sizeof(URB);
    unknown.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    URB tooShort = TransferUrb(pipes.bulkIn, buffer, sizeof buffer, true);
    tooShort.UrbHeader.Length = sizeof(struct _URB_HEADER);
    URB noBuffer = TransferUrb(pipes.bulkIn, nullptr, sizeof buffer, true);
    auto badHandle = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(0x1234));
    const Case cases[] = {
        {"unknown function", unknown, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION},
        {"transfer on a bad handle", TransferUrb(badHandle, buffer, sizeof buffer, true), STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"abort of a bad handle", PipeUrb(URB_FUNCTION_ABORT_PIPE, badHandle), STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"reset of a bad handle", PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, badHandle),
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE},
        {"request block too short", tooShort, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        {"no buffer for the length", noBuffer, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
    };
    for (Case c : cases) {
        EXPECT_EQ(SubmitAndWait(pdo, &c.urb), c.irp) << c.name;
        EXPECT_EQ(c.urb.UrbHeader.Status, c.usbd) << c.name;
    }

    // An MDL that describes less than the length claims.
    void* small = ExAllocatePoolWithTag(NonPagedPool, 16, host::PoolTag("BtMd"));
    PMDL mdl = IoAllocateMdl(small, 16, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    URB overrun = TransferUrb(pipes.bulkIn, nullptr, 64, true, mdl);
    EXPECT_EQ(SubmitAndWait(pdo, &overrun), STATUS_INVALID_PARAMETER);
    IoFreeMdl(mdl);
    ExFreePool(small);

    // After unplug everything fails as the device has gone (a file still
    // open keeps the stack, and the PDO, until it closes).
    PFILE_OBJECT file = host::OpenFile(FunctionDeviceObject());
    bus->Unplug(plugged);
    for (URB urb : {TransferUrb(pipes.bulkIn, buffer, sizeof buffer, true), DescriptorUrb(1, buffer, 18),
                    PipeUrb(URB_FUNCTION_ABORT_PIPE, pipes.bulkIn)}) {
        EXPECT_EQ(SubmitAndWait(pdo, &urb), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    }
    host::CloseFile(file);
}

TEST_F(UrbTest, OutstandingTransfersFailWhenTheDeviceIsUnplugged)
{
    uint8_t buffer[64];
    URB read = TransferUrb(pipes.bulkIn, buffer, sizeof buffer, true);
    UrbCall call(pdo, &read);
    EXPECT_EQ(call.Send(), STATUS_PENDING);
    ObfReferenceObject(pdo);
    bus->Unplug(plugged);
    EXPECT_EQ(call.Wait(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(read.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(call.completionIrql, DISPATCH_LEVEL);
    ObfDereferenceObject(pdo);
}

// Every request the bus holds can be cancelled: a transfer waiting for data,
// a control request the device never answers, one whose answer is late.
TEST_F(UrbTest, EveryOutstandingRequestCanBeCancelled)
{
    uint8_t buffer[64];
    instrument->EditFaults([](usbsim::Faults& faults) {
        faults.unansweredControl.push_back({0xA1, usbsim::tmc::kGetCapabilities});
    });
    URB waiting = TransferUrb(pipes.interruptIn, buffer, 2, true);
    URB unanswered = ClassUrb(URB_FUNCTION_CLASS_INTERFACE, usbsim::tmc::kGetCapabilities, 0, 0, buffer, 24, true);
    std::vector<std::unique_ptr<UrbCall>> calls;
    calls.push_back(std::make_unique<UrbCall>(pdo, &waiting));
    calls.push_back(std::make_unique<UrbCall>(pdo, &unanswered));
    for (auto& call : calls) {
        EXPECT_EQ(call->Send(), STATUS_PENDING);
    }
    instrument->EditFaults([](usbsim::Faults& faults) { faults.controlDelayMs = 100; });
    URB late = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, buffer, 18);
    calls.push_back(std::make_unique<UrbCall>(pdo, &late));
    EXPECT_EQ(calls.back()->Send(), STATUS_PENDING);

    SleepMs(50);
    for (auto& call : calls) {
        EXPECT_FALSE(call->Done());
        EXPECT_TRUE(call->Cancel());
        EXPECT_EQ(call->Wait(), STATUS_CANCELLED);
    }
    for (URB* urb : {&waiting, &unanswered, &late}) {
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    }
    EXPECT_EQ(plugged.port->Outstanding(), 0u);
}

TEST_F(UrbTest, ALateControlAnswerArrivesOnTheVirtualClock)
{
    instrument->EditFaults([](usbsim::Faults& faults) { faults.controlDelayMs = 30; });
    uint8_t descriptor[18] = {};
    URB urb = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, descriptor, sizeof descriptor);
    const int64_t start = host::Now();
    EXPECT_EQ(SubmitAndWait(pdo, &urb), STATUS_SUCCESS);
    EXPECT_GE(host::Now() - start, 30 * 10000);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(descriptor[1], USB_DEVICE_DESCRIPTOR_TYPE);
}

// Inline completions leave the bus's DPC idle: the timer alone must bring
// the answer that the request scheduled.
TEST_F(UrbTest, ALateAnswerOnBulkInArrivesOnTheVirtualClock)
{
    plugged.port->SetCompletionMode(usbsim::CompletionMode::Inline);
    instrument->EditFaults([](usbsim::Faults& faults) { faults.answerDelayMs = 40; });
    const int64_t start = host::Now();
    Send("*IDN?\n");
    EXPECT_EQ(Payload(Read(kReadSize)), "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");
    EXPECT_GE(host::Now() - start, 40 * 10000);
}

class CompletionContextTest : public ConfiguredBusTest, public ::testing::WithParamInterface<usbsim::CompletionMode> {
protected:
    void SetUp() override
    {
        options.completion = GetParam();
        ConfiguredBusTest::SetUp();
    }
};

// A request answered at once completes inside IofCallDriver or later at
// DISPATCH_LEVEL (the bus's DPC, which may run on the caller's thread before
// the call returns); the seeded choice gives both over a run of requests.
TEST_P(CompletionContextTest, AnsweredRequestsCompleteInTheChosenContext)
{
    int inside = 0;
    int later = 0;
    for (int i = 0; i < 32; i++) {
        uint8_t descriptor[18];
        URB urb = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, descriptor, sizeof descriptor);
        UrbCall call(pdo, &urb);
        const NTSTATUS returned = call.Send();
        EXPECT_EQ(call.Wait(), STATUS_SUCCESS);
        if (returned != STATUS_PENDING) {
            EXPECT_EQ(returned, STATUS_SUCCESS);
            EXPECT_TRUE(call.completedInsideCall);
            EXPECT_EQ(call.completionIrql, PASSIVE_LEVEL);
            inside++;
        } else {
            EXPECT_EQ(returned, STATUS_PENDING);
            EXPECT_EQ(call.completionIrql, DISPATCH_LEVEL);
            later++;
        }
    }
    switch (GetParam()) {
    case usbsim::CompletionMode::Inline: EXPECT_EQ(later, 0); break;
    case usbsim::CompletionMode::Deferred: EXPECT_EQ(inside, 0); break;
    case usbsim::CompletionMode::Seeded:
        EXPECT_GT(inside, 0);
        EXPECT_GT(later, 0);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CompletionContextTest,
                         ::testing::Values(usbsim::CompletionMode::Seeded, usbsim::CompletionMode::Inline,
                                           usbsim::CompletionMode::Deferred));

}  // namespace
}  // namespace bustest
