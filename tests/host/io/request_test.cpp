// Requests the I/O manager builds for a caller: the buffer each transfer
// method gives the driver, and what comes back to the caller's buffer.
#include "tests/host/io/io_fixture.h"

#include <cstring>

namespace iotest {
namespace {

constexpr ULONG kBufferedControl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kDirectControl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);

// Where a driver finds the caller's output space for each kind of request.
PVOID OutputOf(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool control = stack->MajorFunction == IRP_MJ_DEVICE_CONTROL;
    const bool buffered = control ? (stack->Parameters.DeviceIoControl.IoControlCode & 3) == METHOD_BUFFERED
                                  : (device->Flags & DO_BUFFERED_IO) != 0;
    if (buffered) {
        return irp->AssociatedIrp.SystemBuffer;
    }
    return irp->MdlAddress != nullptr ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr;
}

struct TransferCase {
    const char* name;
    ULONG deviceFlags;
    UCHAR major;
    ULONG code;
    NTSTATUS status;
    ULONG_PTR information;
    size_t expectedBytes;  // what reaches the caller's 8-byte buffer
};

class TransferTest : public IoTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransferTest, CallerReceivesInformationBytesWithinItsBuffer)
{
    const TransferCase& c = GetParam();
    static const char kAnswer[] = "answer!!";
    std::vector<uint8_t> inputSeen;
    PDEVICE_OBJECT device = NewDevice([&](PDEVICE_OBJECT self, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && irp->AssociatedIrp.SystemBuffer != nullptr) {
            auto* input = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
            inputSeen.assign(input, input + stack->Parameters.DeviceIoControl.InputBufferLength);
        }
        memcpy(OutputOf(self, irp), kAnswer, 8);
        return Complete(irp, c.status, c.information);
    });
    device->Flags |= c.deviceFlags;

    host::Request request{.major = c.major, .ioControlCode = c.code, .outputLength = 8};
    if (c.major == IRP_MJ_DEVICE_CONTROL) {
        request.input = {1, 2, 3};
    }
    host::RequestResult result = host::SendRequest(device, request);

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.information, c.information);
    EXPECT_EQ(result.output, std::vector<uint8_t>(kAnswer, kAnswer + c.expectedBytes));
    if (c.major == IRP_MJ_DEVICE_CONTROL) {
        EXPECT_EQ(inputSeen, (std::vector<uint8_t>{1, 2, 3}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, TransferTest,
    ::testing::Values(
        TransferCase{"BufferedRead", DO_BUFFERED_IO, IRP_MJ_READ, 0, STATUS_SUCCESS, 5, 5},
        TransferCase{"BufferedReadClaimingMoreThanTheBuffer", DO_BUFFERED_IO, IRP_MJ_READ, 0, STATUS_SUCCESS, 100, 8},
        TransferCase{"BufferedReadFailing", DO_BUFFERED_IO, IRP_MJ_READ, 0, STATUS_UNSUCCESSFUL, 5, 0},
        TransferCase{"BufferedReadWithAWarning", DO_BUFFERED_IO, IRP_MJ_READ, 0, STATUS_BUFFER_OVERFLOW, 8, 8},
        TransferCase{"DirectRead", DO_DIRECT_IO, IRP_MJ_READ, 0, STATUS_SUCCESS, 6, 6},
        TransferCase{"BufferedControl", 0, IRP_MJ_DEVICE_CONTROL, kBufferedControl, STATUS_SUCCESS, 4, 4},
        TransferCase{"DirectControl", 0, IRP_MJ_DEVICE_CONTROL, kDirectControl, STATUS_SUCCESS, 7, 7}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

using RequestTest = IoTest;

TEST_F(RequestTest, BufferedWriteHandsTheDriverACopyOfTheData)
{
    std::vector<uint8_t> seen;
    PDEVICE_OBJECT device = NewDevice([&](PDEVICE_OBJECT, PIRP irp) {
        auto* data = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        seen.assign(data, data + IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length);
        return Complete(irp, STATUS_SUCCESS, seen.size());
    });
    device->Flags |= DO_BUFFERED_IO;
    host::RequestResult result = host::SendRequest(device, {.major = IRP_MJ_WRITE, .input = {'*', 'I', 'D', 'N'}});
    EXPECT_EQ(result.information, 4u);
    EXPECT_EQ(seen, (std::vector<uint8_t>{'*', 'I', 'D', 'N'}));
}

TEST_F(RequestTest, FileObjectOfARequestStaysReferencedUntilItCompletes)
{
    PIRP parked = nullptr;
    PDEVICE_OBJECT device = NewDevice([&](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) {
            return Complete(irp, STATUS_SUCCESS);
        }
        IoMarkIrpPending(irp);
        parked = irp;
        return STATUS_PENDING;
    });
    std::vector<UCHAR> seen;
    PFILE_OBJECT file = host::OpenFile(device);
    ASSERT_NE(file, nullptr);
    auto request = host::StartRequest(device, {.major = IRP_MJ_READ, .file = file});
    host::CloseFile(file);  // cleanup now; the close waits for the request
    EXPECT_EQ(host::OpenFileCount(device), 1);
    Complete(parked, STATUS_SUCCESS);
    request->Wait();
    EXPECT_EQ(host::OpenFileCount(device), 0);
}

TEST(MdlTest, DescribesItsBufferAndMapsToIt)
{
    alignas(16) static char buffer[6000];
    PMDL mdl = IoAllocateMdl(buffer + 100, 5000, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer + 100);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 5000u);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer + 100);
    IoFreeMdl(mdl);
}

TEST(MdlTest, ChainsOnARequestFirstAsItsMdlThenAsSecondaries)
{
    char a[8], b[8], c[8];
    PIRP irp = IoAllocateIrp(1, FALSE);
    PMDL first = IoAllocateMdl(a, sizeof a, FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(b, sizeof b, TRUE, FALSE, irp);
    PMDL third = IoAllocateMdl(c, sizeof c, TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    EXPECT_EQ(second->Next, third);
    EXPECT_EQ(third->Next, nullptr);
    IoFreeMdl(third);
    IoFreeMdl(second);
    IoFreeMdl(first);
    IoFreeIrp(irp);
}

}  // namespace
}  // namespace iotest
