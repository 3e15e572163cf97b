// A read or write whose owner cancels it on its way down, before it reaches
// the port: a filter above the port's device object cancels each request
// as it passes (what the owner's CancelIoEx does to a request no driver
// holds yet). The port marks it pending, finds it cancelled and completes
// it once with STATUS_CANCELLED; the handle goes on.
#include "tests/serial/port/port_fixture.h"

#include <gmock/gmock.h>

namespace porttest {
namespace {

PDEVICE_OBJECT gBelowFilter = nullptr;

NTSTATUS CancelOnTheWayDown(PDEVICE_OBJECT device, PIRP request)
{
    const UCHAR major = IoGetCurrentIrpStackLocation(request)->MajorFunction;
    if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
        (void)IoCancelIrp(request);  // no cancel routine yet: only marked cancelled
    }
    IoSkipCurrentIrpStackLocation(request);
    return IoCallDriver(gBelowFilter, request);
}

NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) {
        dispatch = CancelOnTheWayDown;
    }
    return STATUS_SUCCESS;
}

class CancelOnArrivalTest : public OpenPortTest {
protected:
    void AttachFilter()
    {
        ASSERT_EQ(host::LoadDriver({u"zorvcancelfilter", FilterEntry, {}}, &mFilterDriver), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(mFilterDriver, 0, nullptr, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &mFilter),
                  STATUS_SUCCESS);
        gBelowFilter = IoAttachDeviceToDeviceStack(mFilter, Port()->PortDevice());
        ASSERT_NE(gBelowFilter, nullptr);
        mFilter->Flags |= gBelowFilter->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
        mFilter->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    void DetachFilter()
    {
        if (mFilter != nullptr) {
            IoDetachDevice(gBelowFilter);
            IoDeleteDevice(mFilter);
            mFilter = nullptr;
            gBelowFilter = nullptr;
        }
        if (mFilterDriver != nullptr) {
            host::UnloadDriver(mFilterDriver);
            mFilterDriver = nullptr;
        }
    }
    void TearDown() override
    {
        DetachFilter();
        OpenPortTest::TearDown();
    }

    PDRIVER_OBJECT mFilterDriver = nullptr;
    PDEVICE_OBJECT mFilter = nullptr;
};

TEST_F(CancelOnArrivalTest, ReadsAndWritesCompleteOnceAsCancelledAfterPending)
{
    SetTimeouts(0, 0, 0, 0, 0);
    AttachFilter();
    for (bool write : {false, true}) {
        std::string buffer = write ? "*IDN?\n" : std::string(100, '\0');
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        const BOOL ok = write ? WriteFile(mHandle, buffer.data(), DWORD(buffer.size()), &bytes, &overlapped)
                              : ReadFile(mHandle, buffer.data(), DWORD(buffer.size()), &bytes, &overlapped);
        EXPECT_FALSE(ok) << write;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING)) << write << ": the port marked it pending";
        EXPECT_FALSE(GetOverlappedResult(mHandle, &overlapped, &bytes, TRUE)) << write;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED)) << write;
        EXPECT_EQ(static_cast<NTSTATUS>(overlapped.Internal), STATUS_CANCELLED) << write;
        EXPECT_EQ(bytes, 0u) << write;
        CloseHandle(overlapped.hEvent);
    }
    EXPECT_FALSE(Opened().ReadQueue().HasRequests());
    EXPECT_FALSE(Opened().WriteQueue().HasRequests());
    EXPECT_EQ(Port()->Link()->PendingTransmitCount(), 0u) << "the cancelled write moved nothing";

    DetachFilter();
    EXPECT_THAT(Identify(), ::testing::StartsWith("Zorvsim,")) << "the handle goes on";
}

}  // namespace
}  // namespace porttest
