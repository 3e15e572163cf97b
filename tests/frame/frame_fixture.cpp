/*
 * Loads the driver for each test and puts a small test device on top of a simulated bus device.
 * Its Pnp and Power handlers pass requests down and give back the remove lock, which must already
 * be held with the request as its tag; Read and DeviceControl complete requests on the spot. The
 * fixture remembers one bus device at a time, so a test device must be destroyed before the next
 * is attached.
 */
#include "frame_fixture.h"

#include <cstdio>

TestDevice::TestDevice()
{
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    KeInitializeEvent(&proceed, NotificationEvent, FALSE);
    KeInitializeEvent(&removing, NotificationEvent, FALSE);
}

NTSTATUS TestDevice::Pnp(DeviceExtensionHeader* header, PIRP request)
{
    pnpRequests++;
    if (IoGetCurrentIrpStackLocation(request)->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        KeSetEvent(&removing, IO_NO_INCREMENT, FALSE);
        // This gives up the removal's own hold and blocks until the other holders have released
        // theirs, so the lower device sees the removal only after they finish.
        IoReleaseRemoveLockAndWaitEx(&header->removeLock, request, sizeof(IO_REMOVE_LOCK));
        request->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(request);
        return IofCallDriver(link.nextLowerDevice, request);
    }
    IoSkipCurrentIrpStackLocation(request);
    NTSTATUS status = IofCallDriver(link.nextLowerDevice, request);
    // The request may already be completed and freed here; its address serves only as the lock's
    // tag.
    IoReleaseRemoveLockEx(&header->removeLock, request, sizeof(IO_REMOVE_LOCK));
    return status;
}

NTSTATUS TestDevice::Power(DeviceExtensionHeader* header, PIRP request)
{
    powerRequests++;
    // Must come before the skip, while the current stack location is still this driver's.
    PoStartNextPowerIrp(request);
    IoSkipCurrentIrpStackLocation(request);
    NTSTATUS status = PoCallDriver(link.nextLowerDevice, request);
    IoReleaseRemoveLockEx(&header->removeLock, request, sizeof(IO_REMOVE_LOCK));
    return status;
}

NTSTATUS TestDevice::Read(PIRP request)
{
    reads++;
    request->IoStatus.Status = STATUS_SUCCESS;
    // Reports the full requested length without filling the buffer; only the routing matters.
    request->IoStatus.Information = IoGetCurrentIrpStackLocation(request)->Parameters.Read.Length;
    IofCompleteRequest(request, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS TestDevice::DeviceControl(PIRP request)
{
    KeSetEvent(&entered, IO_NO_INCREMENT, FALSE);
    if (blockControl) {
        KeWaitForSingleObject(&proceed, Executive, KernelMode, FALSE, nullptr);
    }
    request->IoStatus.Status = STATUS_SUCCESS;
    request->IoStatus.Information = 0;
    IofCompleteRequest(request, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void FrameTest::SetUp()
{
    host::DriverImage image;
    image.name = u"zorvport";
    image.entry = DriverEntry;
    ASSERT_EQ(STATUS_SUCCESS, host::LoadDriver(image, &mDriverObject));
    ASSERT_NE(nullptr, gDriver);
}

void FrameTest::TearDown()
{
    // Unloading the last driver checks that nothing is left behind: pool,
    // request packets, threads, timers, DPCs, work items, handles.
    host::UnloadDriver(mDriverObject);
    EXPECT_EQ(nullptr, gDriver);
    EXPECT_EQ("", host::LeakReport());
}

TestDevice* FrameTest::AttachTestDevice()
{
    host::DevNodeDescription description;
    description.instancePath = u"USB\\VID_1234&PID_0001\\FRAME" + host::Utf16(std::to_string(mNextInstance++));
    mBus = std::make_shared<host::TestPdo>();
    mPdo = host::CreatePdo(description, mBus);
    auto* device = new (NonPagedPool, TestDevice::kPoolTag) TestDevice;
    EXPECT_EQ(STATUS_SUCCESS, device->CreateDeviceObject(nullptr));
    device->link.physicalDevice = mPdo;
    device->link.nextLowerDevice = IoAttachDeviceToDeviceStack(device->mDeviceObject, mPdo);
    // The device is created after DriverEntry has returned, so the flag has to be cleared by hand.
    device->mDeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

void FrameTest::DestroyTestDevice(TestDevice* device)
{
    // The stack comes apart from the top: detach, delete the upper device, then delete the PDO
    // beneath it.
    if (device->link.nextLowerDevice != nullptr) {
        IoDetachDevice(device->link.nextLowerDevice);
        device->link.nextLowerDevice = nullptr;
    }
    delete device;
    host::DeletePdo(mPdo);
    mPdo = nullptr;
}

std::string StatusText(NTSTATUS status)
{
    // "0x", eight digits and the terminator take 11 of the 16 bytes; STATUS_UNSUCCESSFUL gives
    // 0xC0000001.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}
