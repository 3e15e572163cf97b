#include "usb/transfer_pool.h"

#include "frame/allocate_pool.h"
#include "usb/transfer_layout.h"
#include "usb/usb_tags.h"

TransferPool::TransferPool()
    : mCount(0), mFreeCount(0), mBufferSize(0), mRequestBlockSize(0), mDataArea(nullptr), mDataAreaSize(0),
      mNodes(nullptr)
{
    InitializeListHead(&mFreeList);
    KeInitializeSpinLock(&mLock);
}

TransferPool::~TransferPool()
{
    DestroyNodes();
}

NTSTATUS TransferPool::CreateNodes(ULONG count, ULONG bufferSize)
{
    mNodes = static_cast<TransferNode*>(
        AllocatePool(NonPagedPool, SaturatedArrayBytes(count, sizeof(TransferNode)), kTransferNodesTag, true));
    if (mNodes == nullptr) {
        return STATUS_NO_MEMORY;
    }
    for (ULONG i = 0; i < count; i++) {
        InitializeListHead(&mNodes[i].link);
    }
    mCount = count;
    mBufferSize = bufferSize;

    const ULONG stride = TransferBufferStride(bufferSize);
    const ULONG areaSize = TransferAreaSize(stride, count);
    mDataArea =
        areaSize == 0 ? nullptr : static_cast<PUCHAR>(AllocatePool(NonPagedPool, areaSize, kTransferDataTag, true));
    if (mDataArea == nullptr) {
        DestroyNodes();
        return STATUS_NO_MEMORY;
    }
    mDataAreaSize = areaSize;
    mRequestBlockSize = sizeof(URB);

    const ULONG_PTR firstBuffer = FirstTransferBuffer(reinterpret_cast<ULONG_PTR>(mDataArea));
    for (ULONG i = 0; i < count; i++) {
        TransferNode* node = &mNodes[i];
        node->buffer = reinterpret_cast<PUCHAR>(firstBuffer + (ULONG_PTR)i * stride);
        node->bufferSize = bufferSize;
        node->pool = this;
        node->requestBlock = static_cast<PURB>(AllocatePool(NonPagedPool, mRequestBlockSize, kTransferDataTag, true));
        if (node->requestBlock == nullptr) {
            DestroyNodes();
            return STATUS_NO_MEMORY;
        }
        node->mdl = IoAllocateMdl(node->buffer, bufferSize, FALSE, FALSE, nullptr);
        if (node->mdl == nullptr) {
            DestroyNodes();
            return STATUS_NO_MEMORY;
        }
        MmBuildMdlForNonPagedPool(node->mdl);
        InsertTailList(&mFreeList, &node->link);
    }
    mFreeCount = count;
    return STATUS_SUCCESS;
}

void TransferPool::DestroyNodes()
{
    mFreeCount = 0;
    if (mNodes != nullptr) {
        for (ULONG i = 0; i < mCount; i++) {
            TransferNode* node = &mNodes[i];
            if (node->requestBlock != nullptr) {
                ExFreePoolWithTag(node->requestBlock, kTransferDataTag);
            }
            if (node->mdl != nullptr) {
                IoFreeMdl(node->mdl);
            }
            node->requestBlock = nullptr;
            node->mdl = nullptr;
            node->buffer = nullptr;
        }
        ExFreePoolWithTag(mNodes, kTransferNodesTag);
    }
    if (mDataArea != nullptr) {
        ExFreePoolWithTag(mDataArea, kTransferDataTag);
    }
    mNodes = nullptr;
    mDataArea = nullptr;
    mDataAreaSize = 0;
    mCount = 0;
    mBufferSize = 0;
    mRequestBlockSize = 0;
    // The head may still point at links inside the freed array; resetting it makes TakeNode return
    // null and lets CreateNodes run again.
    InitializeListHead(&mFreeList);
}

TransferNode* TransferPool::TakeNode()
{
    TransferNode* node = nullptr;
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&mLock);
    if (!IsListEmpty(&mFreeList)) {
        PLIST_ENTRY entry = RemoveHeadList(&mFreeList);
        // Points the removed link at itself, as CreateNodes left it, so it keeps no stale
        // neighbours.
        InitializeListHead(entry);
        node = CONTAINING_RECORD(entry, TransferNode, link);
        mFreeCount--;
    }
    KeReleaseSpinLock(&mLock, irql);
    return node;
}

void TransferPool::ReturnNode(TransferNode* node)
{
    // The node names its own pool, so a caller needs no pool pointer to give it back.
    node->pool->Put(node);
}

void TransferPool::Put(TransferNode* node)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&mLock);
    InsertTailList(&mFreeList, &node->link);
    mFreeCount++;
    KeReleaseSpinLock(&mLock, irql);
}

ULONG TransferPool::FreeCount()
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&mLock);
    const ULONG count = mFreeCount;
    KeReleaseSpinLock(&mLock, irql);
    return count;
}
