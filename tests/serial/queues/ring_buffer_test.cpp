// The byte ring on its own: wrap-around, full and empty, reset, and a ring
// without storage.
#include "host/core/host.h"
#include "serial/ring_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

std::vector<UCHAR> Bytes(ULONG n, UCHAR first)
{
    std::vector<UCHAR> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST(RingBuffer, StoresWhatFitsAndWrapsInOrder)
{
    RingBuffer ring;
    ASSERT_TRUE(ring.Allocate(128));
    const auto first = Bytes(200, 0);
    EXPECT_EQ(ring.Put(first.data(), 200), 128u);
    EXPECT_EQ(ring.Count(), 128u);

    std::vector<UCHAR> out(50);
    EXPECT_EQ(ring.Get(out.data(), 50), 50u);
    EXPECT_EQ(out, Bytes(50, 0)) << "the oldest bytes";

    // The write position wrapped when the ring filled: the next bytes go to
    // the start of the storage, behind the 78 still held.
    const auto second = Bytes(60, 200);
    EXPECT_EQ(ring.Put(second.data(), 60), 50u);
    EXPECT_EQ(ring.Count(), 128u);

    std::vector<UCHAR> all(128);
    EXPECT_EQ(ring.Get(all.data(), 200), 128u);
    std::vector<UCHAR> expected = Bytes(78, 50);
    const auto tail = Bytes(50, 200);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(all, expected);
    EXPECT_EQ(ring.Count(), 0u);
}

TEST(RingBuffer, EmptyGetAndFullPutMoveNothing)
{
    RingBuffer ring;
    ASSERT_TRUE(ring.Allocate(16));
    std::vector<UCHAR> out(16, 0xEE);
    EXPECT_EQ(ring.Get(out.data(), 16), 0u);
    EXPECT_EQ(out, std::vector<UCHAR>(16, 0xEE));

    const auto bytes = Bytes(16, 1);
    EXPECT_EQ(ring.Put(bytes.data(), 16), 16u);
    EXPECT_EQ(ring.Put(bytes.data(), 1), 0u);
    EXPECT_EQ(ring.Count(), 16u);
    EXPECT_EQ(ring.Room(), 0u);
    EXPECT_EQ(ring.Get(out.data(), 16), 16u);
    EXPECT_EQ(out, bytes) << "the refused byte left the contents alone";
}

TEST(RingBuffer, ResetEmptiesAndStartsAtTheBeginning)
{
    RingBuffer ring;
    ASSERT_TRUE(ring.Allocate(8));
    const auto bytes = Bytes(8, 1);
    ring.Put(bytes.data(), 5);
    std::vector<UCHAR> out(8);
    ring.Get(out.data(), 3);
    ring.Reset();
    EXPECT_EQ(ring.Count(), 0u);
    EXPECT_EQ(ring.Size(), 8u);
    // From the start of the storage, all eight fit in one piece.
    EXPECT_EQ(ring.Put(bytes.data(), 8), 8u);
    EXPECT_EQ(ring.Get(out.data(), 8), 8u);
    EXPECT_EQ(out, bytes);
}

TEST(RingBuffer, WithoutStorageIsFullAndEmptyAtOnce)
{
    RingBuffer ring;
    const auto bytes = Bytes(4, 1);
    std::vector<UCHAR> out(4);
    EXPECT_FALSE(ring.HasStorage());
    EXPECT_EQ(ring.Put(bytes.data(), 4), 0u);
    EXPECT_EQ(ring.Get(out.data(), 4), 0u);

    host::AddFault({"ExAllocatePoolWithTag", 0, RingBuffer::kPoolTag});
    ASSERT_FALSE(ring.Allocate(64));
    host::ClearFaults();
    EXPECT_FALSE(ring.HasStorage());
    EXPECT_EQ(ring.Size(), 0u);
    EXPECT_EQ(ring.Put(bytes.data(), 4), 0u);
}

TEST(RingBuffer, ReallocatingDropsTheContentsAndFreeingGivesThePoolBack)
{
    RingBuffer ring;
    ASSERT_TRUE(ring.Allocate(32));
    const auto bytes = Bytes(10, 1);
    ring.Put(bytes.data(), 10);
    ASSERT_TRUE(ring.Allocate(64));
    EXPECT_EQ(ring.Count(), 0u);
    EXPECT_EQ(ring.Size(), 64u);
    EXPECT_EQ(host::PoolUsageOf(RingBuffer::kPoolTag).bytes, 64u);
    ring.Free();
    EXPECT_EQ(host::PoolUsageOf(RingBuffer::kPoolTag).blocks, 0u);
    EXPECT_EQ(ring.Size(), 0u);
}

}  // namespace
