// The transfer pool on real pool memory: buffers page aligned inside the
// data area with their MDLs, nodes rotating, and an empty pool after
// DestroyNodes.
#include "tests/usb/usb_fixture.h"

#include "usb/transfer_layout.h"

namespace {

using TransferPoolTest = UsbTest;

TEST_F(TransferPoolTest, BuffersArePageAlignedAStrideApartInsideTheArea)
{
    const struct {
        ULONG count;
        ULONG size;
        ULONG areaSize;
    } cases[] = {
        {1, 8, 8192},  // the interrupt pipe's single packet
        {3, 1024, 16384},
        {2, 4096, 20480},  // a whole page still gets one more
    };
    for (const auto& c : cases) {
        TransferPool pool;
        ASSERT_EQ(pool.CreateNodes(c.count, c.size), STATUS_SUCCESS);
        EXPECT_EQ(pool.DataAreaSize(), c.areaSize) << c.size;
        EXPECT_EQ(pool.FreeCount(), c.count);
        const auto area = reinterpret_cast<ULONG_PTR>(pool.DataArea());
        std::vector<TransferNode*> nodes;
        while (TransferNode* node = pool.TakeNode()) {
            nodes.push_back(node);
        }
        ASSERT_EQ(nodes.size(), c.count);
        for (ULONG i = 0; i < c.count; i++) {
            const auto buffer = reinterpret_cast<ULONG_PTR>(nodes[i]->buffer);
            EXPECT_EQ(buffer % kTransferPageBytes, 0u) << c.size;
            EXPECT_EQ(buffer, FirstTransferBuffer(area) + i * TransferBufferStride(c.size)) << c.size;
            EXPECT_LE(buffer + c.size, area + pool.DataAreaSize()) << c.size;
            EXPECT_EQ(nodes[i]->bufferSize, c.size);
            EXPECT_EQ(nodes[i]->pool, &pool);
            EXPECT_EQ(MmGetMdlVirtualAddress(nodes[i]->mdl), nodes[i]->buffer);
            EXPECT_EQ(MmGetMdlByteCount(nodes[i]->mdl), c.size);
            EXPECT_NE(nodes[i]->requestBlock, nullptr);
        }
        for (TransferNode* node : nodes) {
            TransferPool::ReturnNode(node);
        }
    }
}

TEST_F(TransferPoolTest, NodesRotateAndAnEmptyPoolGivesNone)
{
    TransferPool pool;
    ASSERT_EQ(pool.CreateNodes(3, 64), STATUS_SUCCESS);
    TransferNode* n1 = pool.TakeNode();
    TransferPool::ReturnNode(n1);
    // A braced list is evaluated from left to right, so order[0] is the first node taken. n1 went
    // back behind the other two and therefore comes out third.
    TransferNode* order[3] = {pool.TakeNode(), pool.TakeNode(), pool.TakeNode()};
    EXPECT_EQ(order[2], n1) << "taken from the head, returned to the tail";
    EXPECT_NE(order[0], n1);
    // With all three nodes out, the pool answers null and does not wait or allocate another.
    EXPECT_EQ(pool.TakeNode(), nullptr);
    EXPECT_EQ(pool.FreeCount(), 0u);
    for (TransferNode* node : order) {
        TransferPool::ReturnNode(node);
    }

    // All nodes are home again before this call. Afterwards the sizes and the data area must read
    // as empty, and TakeNode must give null and not a node from freed memory.
    pool.DestroyNodes();
    EXPECT_EQ(pool.Count(), 0u);
    EXPECT_EQ(pool.FreeCount(), 0u);
    EXPECT_EQ(pool.BufferSize(), 0u);
    EXPECT_EQ(pool.DataArea(), nullptr);
    EXPECT_EQ(pool.TakeNode(), nullptr);
}

}  // namespace
