// Device objects of the driver: the extension's header and signature, names,
// and the owner's back-pointer through deletion.
#include "frame_fixture.h"

namespace {

class PlainDevice : public DeviceBase {
public:
    static constexpr ULONG kPoolTag = PoolTag("TPln");
};

using DeviceObjectTest = FrameTest;

TEST_F(DeviceObjectTest, UnnamedDeviceObjectCarriesHeaderAndSignature)
{
    auto* device = new (NonPagedPool, PlainDevice::kPoolTag) PlainDevice;
    ASSERT_EQ(STATUS_SUCCESS, device->CreateDeviceObject(nullptr));
    PDEVICE_OBJECT deviceObject = device->mDeviceObject;
    ASSERT_NE(nullptr, deviceObject);
    EXPECT_EQ(mDriverObject, deviceObject->DriverObject);
    EXPECT_EQ(static_cast<DEVICE_TYPE>(FILE_DEVICE_SERIAL_PORT), deviceObject->DeviceType);
    EXPECT_TRUE(deviceObject->Characteristics & FILE_DEVICE_SECURE_OPEN);
    EXPECT_TRUE(deviceObject->Flags & DO_EXCLUSIVE);
    EXPECT_EQ(device, HeaderOf(deviceObject)->owner);
    EXPECT_EQ(PoolTag("KnDO"), *static_cast<ULONG*>(deviceObject->DeviceExtension));
    delete device;  // the destructor deletes the device object
    EXPECT_EQ(0u, host::LiveDeviceCount());
}

TEST_F(DeviceObjectTest, TakenNameFailsAndLeavesNoDeviceObject)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, WIDE("\\Device\\zorvport0"));
    auto* first = new (NonPagedPool, PlainDevice::kPoolTag) PlainDevice;
    auto* second = new (NonPagedPool, PlainDevice::kPoolTag) PlainDevice;
    ASSERT_EQ(STATUS_SUCCESS, first->CreateDeviceObject(&name));
    first->mDeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, second->CreateDeviceObject(&name));
    EXPECT_EQ(nullptr, second->mDeviceObject);
    // The name opens the first object, whose owner serves no create request.
    NTSTATUS opened = STATUS_SUCCESS;
    EXPECT_EQ(nullptr, host::OpenFile(u"\\Device\\zorvport0", &opened));
    EXPECT_EQ(STATUS_NOT_SUPPORTED, opened);
    delete second;
    delete first;
    EXPECT_EQ(nullptr, host::OpenFile(u"\\Device\\zorvport0", &opened));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, opened);
}

// Deletion clears the header's owner before the device object goes, so a
// request that still finds the device object (a reference keeps it) is refused.
TEST_F(DeviceObjectTest, DeletionClearsTheOwnerFirst)
{
    auto* device = new (NonPagedPool, PlainDevice::kPoolTag) PlainDevice;
    ASSERT_EQ(STATUS_SUCCESS, device->CreateDeviceObject(nullptr));
    PDEVICE_OBJECT deviceObject = device->mDeviceObject;
    ObfReferenceObject(deviceObject);
    device->DeleteDeviceObject();
    EXPECT_EQ(nullptr, device->mDeviceObject);
    EXPECT_EQ(nullptr, HeaderOf(deviceObject)->owner);
    device->DeleteDeviceObject();  // a second call finds nothing to delete
    ObfDereferenceObject(deviceObject);
    delete device;
}

}  // namespace
