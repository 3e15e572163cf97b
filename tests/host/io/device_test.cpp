// Device objects: names and their collisions, the exclusive flag, deletion
// that honours references, attaching and detaching, and the services that
// fail on purpose.
#include "tests/host/io/io_fixture.h"

namespace iotest {
namespace {

using DeviceTest = IoTest;

Handler OpenAndClose()
{
    return [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); };
}

struct NameCase {
    const char* name;
    const char16_t* first;
    const char16_t* second;
    NTSTATUS expected;
};

class DeviceNameTest : public IoTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DeviceNameTest, SecondDeviceObject)
{
    const NameCase& c = GetParam();
    NewDevice(OpenAndClose(), nullptr, c.first);
    UNICODE_STRING name;
    if (c.second != nullptr) {
        RtlInitUnicodeString(&name, c.second);
    }
    PDEVICE_OBJECT second = nullptr;
    EXPECT_EQ(IoCreateDevice(mDriver, 0, c.second != nullptr ? &name : nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              c.expected);
    if (NT_SUCCESS(c.expected)) {
        IoDeleteDevice(second);
    } else {
        EXPECT_EQ(second, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, DeviceNameTest,
                         ::testing::Values(NameCase{"SameName", u"\\Device\\ioA", u"\\Device\\ioA",
                                                    STATUS_OBJECT_NAME_COLLISION},
                                           NameCase{"NamesDifferInCaseOnly", u"\\Device\\ioA", u"\\DEVICE\\IOA",
                                                    STATUS_OBJECT_NAME_COLLISION},
                                           NameCase{"OtherName", u"\\Device\\ioA", u"\\Device\\ioB", STATUS_SUCCESS},
                                           NameCase{"BothUnnamed", nullptr, nullptr, STATUS_SUCCESS}),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

struct ExclusiveCase {
    const char* name;
    BOOLEAN exclusive;
    NTSTATUS secondOpen;
};

class ExclusiveTest : public IoTest, public ::testing::WithParamInterface<ExclusiveCase> {};

TEST_P(ExclusiveTest, SecondOpenWhileTheFirstIsOpen)
{
    const ExclusiveCase& c = GetParam();
    PDEVICE_OBJECT device = NewDevice(OpenAndClose(), nullptr, u"\\Device\\ioExclusive", c.exclusive);
    NTSTATUS status;
    PFILE_OBJECT first = host::OpenFile(u"\\Device\\ioExclusive", &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    PFILE_OBJECT second = host::OpenFile(device, &status);
    EXPECT_EQ(status, c.secondOpen);
    EXPECT_EQ(host::OpenFileCount(device), NT_SUCCESS(c.secondOpen) ? 2 : 1);
    if (second != nullptr) {
        host::CloseFile(second);
    }
    host::CloseFile(first);
    EXPECT_EQ(host::OpenFileCount(device), 0);
    // Once closed, an exclusive device opens again.
    PFILE_OBJECT again = host::OpenFile(device, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    host::CloseFile(again);
}

INSTANTIATE_TEST_SUITE_P(Flags, ExclusiveTest,
                         ::testing::Values(ExclusiveCase{"Exclusive", TRUE, STATUS_ACCESS_DENIED},
                                           ExclusiveCase{"Shared", FALSE, STATUS_SUCCESS}),
                         [](const ::testing::TestParamInfo<ExclusiveCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DeviceTest, OpenSendsCreateCleanupCloseToTheTopOfTheStack)
{
    std::vector<UCHAR> seen;
    PDEVICE_OBJECT bottom = NewDevice(CompleteWith(STATUS_SUCCESS), nullptr, u"\\Device\\ioBottom");
    NewDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            seen.push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
            EXPECT_NE(IoGetCurrentIrpStackLocation(irp)->FileObject, nullptr);
            return Complete(irp, STATUS_SUCCESS);
        },
        bottom);
    PFILE_OBJECT file = host::OpenFile(u"\\Device\\ioBottom");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->DeviceObject, bottom);
    host::CloseFile(file);
    EXPECT_EQ(seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

TEST_F(DeviceTest, DeleteTakesTheNameAtOnceAndTheMemoryWithTheLastReference)
{
    PDEVICE_OBJECT device = NewDevice(OpenAndClose(), nullptr, u"\\Device\\ioReferenced");
    const size_t devices = host::LiveDeviceCount();
    ObReferenceObject(device);
    RemoveDevice(device);

    EXPECT_EQ(host::LiveDeviceCount(), devices);  // still there for the reference
    NTSTATUS status;
    EXPECT_EQ(host::OpenFile(u"\\Device\\ioReferenced", &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    NewDevice(OpenAndClose(), nullptr, u"\\Device\\ioReferenced");  // the name is free again

    ObDereferenceObject(device);
    EXPECT_EQ(host::LiveDeviceCount(), devices);  // the old one went, the new one came
}

TEST_F(DeviceTest, AttachStacksOnTheTopAndDetachTakesTheUpperOneOff)
{
    PDEVICE_OBJECT a = NewDevice(OpenAndClose());
    PDEVICE_OBJECT b = NewDevice(OpenAndClose(), a);
    PDEVICE_OBJECT c = NewDevice(OpenAndClose(), a);  // attached to a's stack: lands on b

    EXPECT_EQ(DeviceOf(b)->lower, a);
    EXPECT_EQ(DeviceOf(c)->lower, b);
    EXPECT_EQ(a->StackSize, 1);
    EXPECT_EQ(b->StackSize, 2);
    EXPECT_EQ(c->StackSize, 3);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(a);
    EXPECT_EQ(top, c);
    ObDereferenceObject(top);

    RemoveDevice(c);  // IoDetachDevice(b)
    EXPECT_EQ(b->AttachedDevice, nullptr);
    top = IoGetAttachedDeviceReference(a);
    EXPECT_EQ(top, b);
    ObDereferenceObject(top);
}

TEST_F(DeviceTest, DeletingAnAttachedDeviceObjectIsCaught)
{
    PDEVICE_OBJECT lower = NewDevice(OpenAndClose());
    PDEVICE_OBJECT upper = NewDevice(OpenAndClose(), lower);
    DeviceOf(upper)->lower = nullptr;  // forget to detach
    {
        CapturedViolations captured;
        RemoveDevice(upper);
        EXPECT_EQ(captured.Rules(), std::vector<std::string>{"device object deleted while attached"});
    }
    EXPECT_EQ(lower->AttachedDevice, nullptr);
}

// Each fault-injectable service gives the platform's failure when planned.
struct FaultCase {
    const char* name;
    const char* service;
    std::function<bool(PDRIVER_OBJECT, PDEVICE_OBJECT)> failed;  // performs the call
};

class FaultTest : public IoTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, PlannedFailure)
{
    PDEVICE_OBJECT existing = NewDevice(OpenAndClose());
    host::AddFault({.service = GetParam().service});
    const bool failed = GetParam().failed(mDriver, existing);
    host::ClearFaults();
    EXPECT_TRUE(failed);
}

INSTANTIATE_TEST_SUITE_P(
    Services, FaultTest,
    ::testing::Values(FaultCase{"IoAllocateIrp", "IoAllocateIrp",
                                [](PDRIVER_OBJECT, PDEVICE_OBJECT) { return IoAllocateIrp(1, FALSE) == nullptr; }},
                      FaultCase{"IoAllocateMdl", "IoAllocateMdl",
                                [](PDRIVER_OBJECT, PDEVICE_OBJECT) {
                                    char buffer[16];
                                    return IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr) == nullptr;
                                }},
                      FaultCase{"IoCreateDevice", "IoCreateDevice",
                                [](PDRIVER_OBJECT driver, PDEVICE_OBJECT) {
                                    PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
                                    return IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device) ==
                                               STATUS_INSUFFICIENT_RESOURCES &&
                                           device == nullptr;
                                }},
                      FaultCase{"IoAttachDeviceToDeviceStack", "IoAttachDeviceToDeviceStack",
                                [](PDRIVER_OBJECT driver, PDEVICE_OBJECT existing) {
                                    PDEVICE_OBJECT device;
                                    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
                                    const bool failed = IoAttachDeviceToDeviceStack(device, existing) == nullptr;
                                    IoDeleteDevice(device);
                                    return failed && existing->AttachedDevice == nullptr;
                                }}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace iotest
