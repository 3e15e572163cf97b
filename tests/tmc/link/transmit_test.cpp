// The transmit side as the port sees it while a command leaves: the pending
// count falling message by message, and the transmit purge.
#include "tests/tmc/link/link_harness.h"

#include <gtest/gtest.h>

namespace linktest {
namespace {

// A request the test sends to the link itself, with a completion routine
// of its own that records how and at which IRQL the request was completed.
class OwnRequest {
public:
    OwnRequest()
    {
        irp = IoAllocateIrp(1, FALSE);
        IoSetCompletionRoutine(irp, Completed, this, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);  // the link's location
    }
    ~OwnRequest() { IoFreeIrp(irp); }
    OwnRequest(const OwnRequest&) = delete;
    OwnRequest& operator=(const OwnRequest&) = delete;

    PIRP irp;
    bool completed = false;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = HIGH_LEVEL;

private:
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto* self = static_cast<OwnRequest*>(context);
        self->completed = true;
        self->status = irp->IoStatus.Status;
        self->irql = KeGetCurrentIrql();
        return STATUS_MORE_PROCESSING_REQUIRED;  // the test frees it
    }
};

TEST(LinkTransmit, PendingCountFallsAsEachMessageLeaves)
{
    LinkHarness harness;
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    std::string command;
    while (command.size() < 95) {
        command += "*CLS;";
    }
    command += "*CLS\n";
    ASSERT_EQ(command.size(), 100u);
    // Each message stays on the wire until the test lets it finish.
    harness.plugged.port->HoldCompletions(usbsim::kTmcBulkOut, true);
    ASSERT_TRUE(harness.Send(command));
    for (ULONG expected : {100u, 52u, 4u}) {
        ASSERT_TRUE(LinkHarness::WaitFor([&] { return harness.plugged.port->HeldCount() == 1; })) << expected;
        EXPECT_EQ(harness.link->PendingTransmitCount(), expected);
        EXPECT_FALSE(harness.link->CanTransmit());
        harness.plugged.port->CompleteHeld({0});
    }
    EXPECT_TRUE(LinkHarness::WaitFor([&] { return harness.link->CanTransmit(); }));
    EXPECT_EQ(harness.link->PendingTransmitCount(), 0u);
    harness.plugged.port->HoldCompletions(usbsim::kTmcBulkOut, false);
}

TEST(LinkTransmit, PurgeCompletesAtOnceAndLeavesStagedBytes)
{
    struct Case {
        const char* name;
        bool stopped;
        bool cancelled;
        NTSTATUS returned;
        NTSTATUS completed;
    };
    const Case cases[] = {
        {"running", false, false, STATUS_PENDING, STATUS_SUCCESS},
        {"stopped", true, false, STATUS_SUCCESS, STATUS_SUCCESS},
        {"already cancelled", false, true, STATUS_PENDING, STATUS_CANCELLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkHarness harness;
        ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
        ASSERT_TRUE(harness.Send("*RS"));
        if (c.stopped) {
            harness.StopLink();
        }
        OwnRequest request;
        request.irp->Cancel = c.cancelled;
        EXPECT_EQ(harness.link->PurgeTransmit(request.irp), c.returned);
        ASSERT_TRUE(request.completed);
        EXPECT_EQ(request.status, c.completed);
        EXPECT_EQ(request.irp->IoStatus.Information, 0u);
        EXPECT_EQ(request.irql, PASSIVE_LEVEL) << "completed outside linkLock";
        if (!c.stopped) {
            EXPECT_EQ(harness.link->PendingTransmitCount(), 3u) << "staged bytes stay";
        }
    }
}

}  // namespace
}  // namespace linktest
