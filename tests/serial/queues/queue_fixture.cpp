#include "queue_fixture.h"

#include "host/core/host.h"
#include "host/pnp/devnode.h"

void QueueTest::SetUp()
{
    mPdo = std::make_shared<host::TestPdo>();
    mPdo->onInternalDeviceControl = [this](PDEVICE_OBJECT, PIRP irp) { return handler(irp); };
    host::DevNodeDescription description;
    description.instancePath = u"ROOT\\QUEUES\\0";
    mDevice = host::CreatePdo(description, mPdo);
    ASSERT_NE(mDevice, nullptr);
}

void QueueTest::TearDown()
{
    host::DeletePdo(mDevice);
    EXPECT_EQ(host::LiveIrpCount(), 0u) << "every request completed and freed";
}

std::unique_ptr<host::PendingRequest> QueueTest::Send(ULONG tag)
{
    host::Request request;
    request.major = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    request.ioControlCode = tag;
    return host::StartRequest(mDevice, request);
}

ULONG TagOf(PIRP irp)
{
    return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
}

void Finish(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
}
