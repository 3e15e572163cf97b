// Remove locks: the drain at removal and the checks on their misuse.
#include "tests/host/io/io_fixture.h"

#include <gmock/gmock.h>

#include <atomic>

namespace iotest {
namespace {

using ::testing::ElementsAre;

constexpr ULONG kTag = 0x4c526e4b;  // "KnRL"

class RemoveLockTest : public ::testing::Test {
protected:
    void SetUp() override { IoInitializeRemoveLockEx(&mLock, kTag, 0, 0, sizeof mLock); }

    NTSTATUS Acquire(void* tag) { return IoAcquireRemoveLockEx(&mLock, tag, __FILE__, __LINE__, sizeof mLock); }
    void Release(void* tag) { IoReleaseRemoveLockEx(&mLock, tag, sizeof mLock); }
    void ReleaseAndWait(void* tag) { IoReleaseRemoveLockAndWaitEx(&mLock, tag, sizeof mLock); }

    IO_REMOVE_LOCK mLock;
    int mHolder = 0;  // addresses as tags, as drivers pass their request pointers
    int mRemover = 0;
};

TEST_F(RemoveLockTest, ReleaseAndWaitReturnsOnlyAfterTheOtherHoldersReleased)
{
    ASSERT_EQ(Acquire(&mHolder), STATUS_SUCCESS);
    std::atomic<bool> returned{false};
    TestThread remover([&] {
        ASSERT_EQ(Acquire(&mRemover), STATUS_SUCCESS);
        ReleaseAndWait(&mRemover);
        returned = true;
    });
    Sleep(100);  // the remover is waiting by now: nothing else could run
    EXPECT_FALSE(returned);
    EXPECT_EQ(Acquire(&mHolder), STATUS_DELETE_PENDING);  // removal has begun

    Release(&mHolder);
    remover.Join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(Acquire(&mHolder), STATUS_DELETE_PENDING);
}

TEST_F(RemoveLockTest, ReleaseAndWaitWithNoOtherHolderReturnsAtOnce)
{
    ASSERT_EQ(Acquire(&mRemover), STATUS_SUCCESS);
    ReleaseAndWait(&mRemover);
    EXPECT_EQ(Acquire(&mRemover), STATUS_DELETE_PENDING);
}

struct MisuseCase {
    const char* name;
    int acquisitions;      // with the holder's tag
    int releases;          // with the tag below
    bool releaseOtherTag;  // the releases use a tag never acquired
    const char* rule;
};

class RemoveLockMisuseTest : public RemoveLockTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(RemoveLockMisuseTest, IsCaughtAndLeavesTheCountAlone)
{
    const MisuseCase& c = GetParam();
    for (int i = 0; i < c.acquisitions; i++) {
        ASSERT_EQ(Acquire(&mHolder), STATUS_SUCCESS);
    }
    {
        CapturedViolations captured;
        for (int i = 0; i < c.releases; i++) {
            Release(c.releaseOtherTag ? &mRemover : &mHolder);
        }
        EXPECT_THAT(captured.Rules(), ElementsAre(c.rule));
    }
    // The holder's acquisitions are still counted: removal still waits for them.
    for (int i = c.releaseOtherTag ? 0 : c.releases; i < c.acquisitions; i++) {
        Release(&mHolder);
    }
    ASSERT_EQ(Acquire(&mRemover), STATUS_SUCCESS);
    ReleaseAndWait(&mRemover);
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, RemoveLockMisuseTest,
    ::testing::Values(MisuseCase{"NeverAcquired", 0, 1, false, "remove lock released more often than taken"},
                      MisuseCase{"ReleasedTwice", 1, 2, false, "remove lock released more often than taken"},
                      MisuseCase{"OtherTag", 1, 1, true, "remove lock released with a tag it was not acquired with"}),
    [](const ::testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace iotest
