// Completion: the walk up the stack locations, which device object each
// routine gets, STATUS_MORE_PROCESSING_REQUIRED, the invoke-on flags, and
// PendingReturned as each routine sees it.
#include "tests/host/io/io_fixture.h"

namespace iotest {
namespace {

using CompletionTest = IoTest;

struct Call {
    std::string routine;
    PDEVICE_OBJECT device;
};

TEST_F(CompletionTest, RoutinesRunBottomUpEachWithTheDeviceObjectOfItsDriver)
{
    std::vector<Call> calls;
    Routine middleRoutine{[&](PDEVICE_OBJECT device, PIRP) {
        calls.push_back({"middle", device});
        return STATUS_SUCCESS;
    }};
    Routine topRoutine{[&](PDEVICE_OBJECT device, PIRP) {
        calls.push_back({"top", device});
        return STATUS_SUCCESS;
    }};
    PDEVICE_OBJECT bottom = NewDevice(CompleteWith(STATUS_SUCCESS));
    PDEVICE_OBJECT middle =
        NewDevice([&](PDEVICE_OBJECT device, PIRP irp) { return PassDownWith(device, irp, &middleRoutine); }, bottom);
    PDEVICE_OBJECT top =
        NewDevice([&](PDEVICE_OBJECT device, PIRP irp) { return PassDownWith(device, irp, &topRoutine); }, middle);

    host::RequestResult result = host::SendRequest(bottom, {.major = IRP_MJ_FLUSH_BUFFERS});

    EXPECT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].routine, "middle");
    EXPECT_EQ(calls[0].device, middle);
    EXPECT_EQ(calls[1].routine, "top");
    EXPECT_EQ(calls[1].device, top);
}

TEST_F(CompletionTest, MoreProcessingRequiredStopsTheWalkUntilTheHolderCompletesAgain)
{
    PIRP held = nullptr;
    bool topRan = false;
    Routine keep{[&](PDEVICE_OBJECT, PIRP irp) {
        held = irp;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }};
    Routine topRoutine{[&](PDEVICE_OBJECT, PIRP irp) {
        topRan = true;
        if (irp->PendingReturned) {
            IoMarkIrpPending(irp);
        }
        return STATUS_SUCCESS;
    }};
    PDEVICE_OBJECT bottom = NewDevice(CompleteWith(STATUS_SUCCESS));
    PDEVICE_OBJECT middle = NewDevice(
        [&](PDEVICE_OBJECT device, PIRP irp) {
            IoMarkIrpPending(irp);
            PassDownWith(device, irp, &keep);
            return STATUS_PENDING;
        },
        bottom);
    NewDevice([&](PDEVICE_OBJECT device, PIRP irp) { return PassDownWith(device, irp, &topRoutine); }, middle);

    auto request = host::StartRequest(bottom, {.major = IRP_MJ_FLUSH_BUFFERS});
    EXPECT_EQ(request->Returned(), STATUS_PENDING);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(topRan);
    EXPECT_FALSE(request->Done());

    held->IoStatus.Status = STATUS_DEVICE_BUSY;
    IoCompleteRequest(held, IO_NO_INCREMENT);
    EXPECT_TRUE(topRan);
    EXPECT_EQ(request->Wait().status, STATUS_DEVICE_BUSY);
}

TEST_F(CompletionTest, DriverAllocatedPacketWithoutALocationOfItsOwnGivesItsRoutineNoDeviceObject)
{
    PDEVICE_OBJECT lower = NewDevice(CompleteWith(STATUS_SUCCESS));
    PDEVICE_OBJECT seen = lower;
    Routine takeBack{[&](PDEVICE_OBJECT device, PIRP irp) {
        seen = device;
        IoFreeIrp(irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }};

    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, Routine::Call, &takeBack, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(lower, irp), STATUS_SUCCESS);

    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(host::LiveIrpCount(), 0u);
}

// A packet allocated with a location of its own (one more than the lower
// stack needs): the routine set before advancing into it sits at the top and
// gets no device object; one set from the own location gets the device
// object recorded there.
TEST_F(CompletionTest, DriverAllocatedPacketWithALocationOfItsOwn)
{
    PDEVICE_OBJECT lower = NewDevice(CompleteWith(STATUS_SUCCESS));
    PDEVICE_OBJECT self = NewDevice(CompleteWith(STATUS_SUCCESS));
    std::vector<Call> calls;
    Routine fromOwnLocation{[&](PDEVICE_OBJECT device, PIRP) {
        calls.push_back({"own", device});
        return STATUS_SUCCESS;
    }};
    Routine atTheTop{[&](PDEVICE_OBJECT device, PIRP irp) {
        calls.push_back({"top", device});
        return STATUS_MORE_PROCESSING_REQUIRED;
    }};

    PIRP irp = IoAllocateIrp(static_cast<CHAR>(lower->StackSize + 1), FALSE);
    IoSetCompletionRoutine(irp, Routine::Call, &atTheTop, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = self;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, Routine::Call, &fromOwnLocation, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(lower, irp), STATUS_SUCCESS);

    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].routine, "own");
    EXPECT_EQ(calls[0].device, self);
    EXPECT_EQ(calls[1].routine, "top");
    EXPECT_EQ(calls[1].device, nullptr);
    IoFreeIrp(irp);
}

TEST_F(CompletionTest, ReusedPacketStartsOverWithTheGivenStatus)
{
    int completions = 0;
    PDEVICE_OBJECT lower = NewDevice(CompleteWith(STATUS_UNSUCCESSFUL));
    Routine takeBack{[&](PDEVICE_OBJECT, PIRP) {
        completions++;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }};
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    for (int round = 0; round < 2; round++) {
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, Routine::Call, &takeBack, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(lower, irp), STATUS_UNSUCCESSFUL);
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
        EXPECT_EQ(IoGetNextIrpStackLocation(irp)->CompletionRoutine, nullptr);
    }
    EXPECT_EQ(completions, 2);
    IoFreeIrp(irp);
}

struct InvokeCase {
    const char* name;
    NTSTATUS status;
    bool onSuccess, onError, onCancel;
    bool invoked;
};

class InvokeOnTest : public IoTest, public ::testing::WithParamInterface<InvokeCase> {};

TEST_P(InvokeOnTest, RoutineRunsOnlyForTheOutcomesItAskedFor)
{
    const InvokeCase& c = GetParam();
    bool invoked = false;
    Routine routine{[&](PDEVICE_OBJECT, PIRP) {
        invoked = true;
        return STATUS_SUCCESS;
    }};
    PDEVICE_OBJECT bottom = NewDevice(CompleteWith(c.status));
    NewDevice(
        [&](PDEVICE_OBJECT device, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, Routine::Call, &routine, c.onSuccess, c.onError, c.onCancel);
            return IoCallDriver(DeviceOf(device)->lower, irp);
        },
        bottom);

    EXPECT_EQ(host::SendRequest(bottom, {.major = IRP_MJ_FLUSH_BUFFERS}).status, c.status);
    EXPECT_EQ(invoked, c.invoked);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, InvokeOnTest,
    ::testing::Values(InvokeCase{"SuccessAskedForSuccess", STATUS_SUCCESS, true, false, false, true},
                      InvokeCase{"SuccessAskedForErrorAndCancel", STATUS_SUCCESS, false, true, true, false},
                      InvokeCase{"ErrorAskedForError", STATUS_UNSUCCESSFUL, false, true, false, true},
                      InvokeCase{"ErrorAskedForSuccessAndCancel", STATUS_UNSUCCESSFUL, true, false, true, false},
                      InvokeCase{"WarningIsAnErrorHere", STATUS_BUFFER_OVERFLOW, false, true, false, true},
                      InvokeCase{"CancelledAskedForCancelOnly", STATUS_CANCELLED, false, false, true, true},
                      InvokeCase{"CancelledAskedForSuccessOnly", STATUS_CANCELLED, true, false, false, false}),
    [](const ::testing::TestParamInfo<InvokeCase>& info) { return std::string(info.param.name); });

// PendingReturned as the top driver's routine sees it, for a lower driver
// that completes at once or later, through a middle driver that skips its
// location, copies it without a routine, or propagates in its routine.
enum class Middle { Skip, CopyWithoutRoutine, RoutinePropagates };

struct PendingCase {
    const char* name;
    bool bottomPends;
    Middle middle;
};

class PendingReturnedTest : public IoTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingReturnedTest, TopRoutineSeesWhetherTheLowerDriversPended)
{
    const PendingCase& c = GetParam();
    PIRP parked = nullptr;
    bool seenPending = false;
    Routine propagate{[](PDEVICE_OBJECT, PIRP irp) {
        if (irp->PendingReturned) {
            IoMarkIrpPending(irp);
        }
        return STATUS_SUCCESS;
    }};
    Routine topRoutine{[&](PDEVICE_OBJECT, PIRP irp) {
        seenPending = irp->PendingReturned;
        if (irp->PendingReturned) {
            IoMarkIrpPending(irp);
        }
        return STATUS_SUCCESS;
    }};
    PDEVICE_OBJECT bottom = NewDevice([&](PDEVICE_OBJECT, PIRP irp) {
        if (!c.bottomPends) {
            return Complete(irp, STATUS_SUCCESS);
        }
        IoMarkIrpPending(irp);
        parked = irp;
        return STATUS_PENDING;
    });
    PDEVICE_OBJECT middle = NewDevice(
        [&](PDEVICE_OBJECT device, PIRP irp) {
            switch (c.middle) {
            case Middle::Skip: return PassDown(device, irp);
            case Middle::CopyWithoutRoutine:
                IoCopyCurrentIrpStackLocationToNext(irp);
                return IoCallDriver(DeviceOf(device)->lower, irp);
            case Middle::RoutinePropagates: return PassDownWith(device, irp, &propagate);
            }
            return STATUS_UNSUCCESSFUL;
        },
        bottom);
    NewDevice([&](PDEVICE_OBJECT device, PIRP irp) { return PassDownWith(device, irp, &topRoutine); }, middle);

    auto request = host::StartRequest(bottom, {.major = IRP_MJ_FLUSH_BUFFERS});
    EXPECT_EQ(request->Returned(), c.bottomPends ? STATUS_PENDING : STATUS_SUCCESS);
    if (parked != nullptr) {
        Complete(parked, STATUS_SUCCESS);
    }
    EXPECT_EQ(request->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(seenPending, c.bottomPends);
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, PendingReturnedTest,
    ::testing::Values(PendingCase{"AtOnceThroughSkip", false, Middle::Skip},
                      PendingCase{"LaterThroughSkip", true, Middle::Skip},
                      PendingCase{"AtOnceThroughCopy", false, Middle::CopyWithoutRoutine},
                      PendingCase{"LaterThroughCopyTheMarkTravelsUp", true, Middle::CopyWithoutRoutine},
                      PendingCase{"LaterThroughAPropagatingRoutine", true, Middle::RoutinePropagates}),
    [](const ::testing::TestParamInfo<PendingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace iotest
