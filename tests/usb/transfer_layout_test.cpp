// Where a transfer pool puts its buffers: stride, data area and the first
// page boundary, including the arithmetic at the edge of 32 bits.
#include <gtest/gtest.h>

#include "usb/transfer_layout.h"

namespace {

TEST(TransferLayout, StrideIsOnePageMoreThanTheWholePagesOfTheBuffer)
{
    const struct {
        ULONG bufferSize;
        ULONG stride;
    } cases[] = {
        {8, 4096},     {4095, 4096},     {4096, 8192},     {4097, 8192},
        {8192, 12288}, {128000, 131072}, {0xFFFFFFFFu, 0},  // does not fit in 32 bits: refused
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TransferBufferStride(c.bufferSize), c.stride) << c.bufferSize;
    }
}

TEST(TransferLayout, AreaHoldsEveryStrideAndOneExtraPage)
{
    // One stride of 4096 plus the extra page makes 8192. The extra page pays for moving the first
    // buffer up to a page boundary.
    EXPECT_EQ(TransferAreaSize(TransferBufferStride(8), 1), 8192u) << "one 8-byte interrupt buffer";
    EXPECT_EQ(TransferAreaSize(TransferBufferStride(1024), 3), 3u * 4096 + 4096);
    EXPECT_EQ(TransferAreaSize(TransferBufferStride(4096), 10), 10u * 8192 + 4096);
    // 0x80000000 times 2 is exactly 2^32, which would wrap to 0 and leave an area far too small.
    EXPECT_EQ(TransferAreaSize(0x80000000u, 2), 0u) << "wraps in 32 bits: refused";
    EXPECT_EQ(TransferAreaSize(0, 1), 0u) << "a refused stride stays refused";
}

TEST(TransferLayout, FirstBufferIsThePageBoundaryStrictlyAboveTheAreaStart)
{
    EXPECT_EQ(FirstTransferBuffer(0x10000), 0x11000u) << "an aligned start still moves up a page";
    EXPECT_EQ(FirstTransferBuffer(0x10010), 0x11000u);
    EXPECT_EQ(FirstTransferBuffer(0x10FFF), 0x11000u);
}

TEST(TransferLayout, EveryBufferEndsInsideTheArea)
{
    // The aligned start is the tightest, as it loses a full page. Three buffers of 4096 at 0x20000
    // have a stride of 8192: the last begins at 0x25000 and ends at 0x26000, inside an area that
    // reaches 0x27000.
    for (ULONG size : {1u, 8u, 4095u, 4096u, 5000u}) {
        for (ULONG count : {1u, 3u, 10u}) {
            for (ULONG_PTR start : {ULONG_PTR(0x20000), ULONG_PTR(0x20008), ULONG_PTR(0x20FF8)}) {
                const ULONG stride = TransferBufferStride(size);
                // The count is widened before the multiplication, so the offset is computed in
                // pointer width.
                const ULONG_PTR last = FirstTransferBuffer(start) + ULONG_PTR(count - 1) * stride;
                EXPECT_LE(last + size, start + TransferAreaSize(stride, count)) << size << " x " << count;
            }
        }
    }
}

}  // namespace
