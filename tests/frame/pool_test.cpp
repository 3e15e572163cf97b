// Pool allocation: the pool type by system version, zero filling, and the
// objects built on it.
#include "frame/allocate_pool.h"
#include "frame/pool_object.h"
#include "frame_fixture.h"

namespace {

constexpr ULONG kTestTag = PoolTag("TPol");

POOL_TYPE TypeOf(const void* block)
{
    // Starts as a type that no test here expects, so a failed lookup also fails the caller's
    // comparison.
    POOL_TYPE type = PagedPoolCacheAligned;
    EXPECT_TRUE(host::PoolBlockType(block, &type)) << "not a live block";
    return type;
}

struct VersionCase {
    ULONG major;
    ULONG minor;
    POOL_TYPE nonPaged;  // what a NonPagedPool request becomes
};

TEST(AllocatePoolTest, PoolTypeFollowsTheSystemVersion)
{
    // NonPagedPoolNx exists from version 6.2 on, so 6.1 has to keep plain NonPagedPool; 6.2 is the
    // first case on the other side of that boundary.
    const VersionCase cases[] = {
        {6, 1, NonPagedPool},
        {6, 2, NonPagedPoolNx},
        {6, 3, NonPagedPoolNx},
        {10, 0, NonPagedPoolNx},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.major << "." << c.minor);
        // Set before the load, because the driver object is allocated during it and its pool type
        // is checked too.
        host::SetOsVersion(c.major, c.minor);
        host::DriverImage image;
        image.name = u"zorvport";
        image.entry = DriverEntry;
        PDRIVER_OBJECT driverObject = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, host::LoadDriver(image, &driverObject));
        EXPECT_EQ(c.nonPaged, TypeOf(gDriver)) << "the driver object itself";
        PVOID nonPaged = AllocatePool(NonPagedPool, 32, kTestTag, false);
        PVOID paged = AllocatePool(PagedPool, 32, kTestTag, false);
        EXPECT_EQ(c.nonPaged, TypeOf(nonPaged));
        EXPECT_EQ(PagedPool, TypeOf(paged));
        // Both blocks carry the test's tag, so the count also shows that the tag reached the pool
        // for either type.
        EXPECT_EQ(2u, host::PoolUsageOf(kTestTag).blocks);
        ExFreePoolWithTag(nonPaged, 0);
        ExFreePoolWithTag(paged, 0);
        host::UnloadDriver(driverObject);
    }
    // The version is host-wide state that outlives this test, so the last case's value is not left
    // to chance.
    host::SetOsVersion(10, 0);
}

using PoolObjectTest = FrameTest;

TEST_F(PoolObjectTest, ZeroFlagClearsTheBlock)
{
    auto* block = static_cast<UCHAR*>(AllocatePool(NonPagedPool, 256, kTestTag, true));
    ASSERT_NE(nullptr, block);
    for (int i = 0; i < 256; i++) {
        ASSERT_EQ(0, block[i]) << "byte " << i;
    }
    ExFreePoolWithTag(block, 0);
}

class Counted : public PoolObject {
public:
    static constexpr ULONG kPoolTag = PoolTag("TCnt");
    Counted() { constructed++; }
    ~Counted() override { destroyed++; }
    // The constructor does not set this member, so reading zero from it proves that the allocation
    // cleared the memory.
    ULONG untouched;  // left as the pool gave it
    static inline int constructed = 0;
    static inline int destroyed = 0;
};

TEST_F(PoolObjectTest, ObjectsAreZeroFilledTaggedAndFreedThroughTheirDestructor)
{
    Counted::constructed = Counted::destroyed = 0;
    // Held through the base class so that the delete below has to reach Counted's destructor by
    // virtual dispatch.
    PoolObject* object = new (NonPagedPool, Counted::kPoolTag) Counted;
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(0u, static_cast<Counted*>(object)->untouched);
    EXPECT_EQ(1u, host::PoolUsageOf(Counted::kPoolTag).blocks);
    delete object;
    EXPECT_EQ(1, Counted::destroyed);

    // No memory: null, and no constructor runs on it.
    host::AddFault({.service = "ExAllocatePoolWithTag", .tag = Counted::kPoolTag});
    EXPECT_EQ(nullptr, new (NonPagedPool, Counted::kPoolTag) Counted);
    host::ClearFaults();
    // Still 1 from the first object: the failed new yielded null and skipped the constructor,
    // which would otherwise have made it 2.
    EXPECT_EQ(1, Counted::constructed);
}

}  // namespace
