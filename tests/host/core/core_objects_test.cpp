// Object references and the handle table.
#include "core_support.h"

namespace {

TEST(Object, IsFreedAfterDeletionAndTheLastReference)
{
    int object = 0;
    int freed = 0;
    host::RegisterObject(&object, host::ObjectType::Device, "test device", [&] { freed++; });
    EXPECT_TRUE(host::IsRegisteredObject(&object, host::ObjectType::Device));
    EXPECT_FALSE(host::IsRegisteredObject(&object, host::ObjectType::Thread));
    EXPECT_EQ(ObfReferenceObject(&object), 2);
    host::DeleteObject(&object);
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(host::ObjectReferences(&object), 1);
    EXPECT_EQ(ObfDereferenceObject(&object), 0);
    EXPECT_EQ(freed, 1);
    EXPECT_FALSE(host::IsRegisteredObject(&object, host::ObjectType::Device));
}

TEST(ObjectDeathTest, ReferenceMisuseStops)
{
    int object = 0;
    EXPECT_DEATH(ObfReferenceObject(&object), "unknown object");
    EXPECT_DEATH(
        {
            host::RegisterObject(&object, host::ObjectType::Device, "test device", nullptr);
            ObfDereferenceObject(&object);
        },
        "object dereferenced too often");
}

TEST(Handle, ZwCloseClosesAnyKindOnce)
{
    int key = 0;
    int closed = 0;
    HANDLE handle = host::CreateHandle(host::HandleKind::Key, &key, [&] { closed++; });
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(host::HandleObject(handle, host::HandleKind::Key), &key);
    EXPECT_EQ(host::HandleObject(handle, host::HandleKind::Thread), nullptr);
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(closed, 1);
}

}  // namespace
