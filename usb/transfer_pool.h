// A pipe stream's preallocated transfers: count nodes, each with a page
// aligned non-paged buffer, an MDL built for it and room for one URB, all
// allocated when the stream is configured so that the transfer path
// allocates nothing and can run at DISPATCH_LEVEL. Nodes are taken from the
// head of the free list and returned to its tail, so they rotate.
#pragma once

#include "platform/wdk.h"

class TransferPool;
class InPipeReader;

struct TransferNode {
    LIST_ENTRY link;  // on one list at a time: the pool's free list, a reader's in-flight list or an owner's list
    TransferPool* pool;
    PUCHAR buffer;
    ULONG bufferSize;
    ULONG transferred;    // bytes moved by the last completed transfer
    PURB requestBlock;    // rebuilt at each submission
    bool completed;       // the last transfer has completed
    NTSTATUS status;      // IoStatus.Status of the last request packet
    PMDL mdl;             // describes the whole buffer
    InPipeReader* owner;  // the stream that submitted the node last
};

class TransferPool {
public:
    TransferPool();
    ~TransferPool();

    // Any allocation failure frees what was built: STATUS_NO_MEMORY and an
    // empty pool. Only on an empty pool.
    NTSTATUS CreateNodes(ULONG count, ULONG bufferSize);
    // Only while no node is outside the pool (before a stream starts, after
    // it has shut down); takes no lock.
    void DestroyNodes();

    TransferNode* TakeNode();
    // Back to the tail of the free list of the node's own pool; the caller
    // has taken it off any other list.
    static void ReturnNode(TransferNode* node);

    ULONG Count() const { return mCount; }
    ULONG FreeCount();
    ULONG BufferSize() const { return mBufferSize; }
    const UCHAR* DataArea() const { return mDataArea; }
    ULONG DataAreaSize() const { return mDataAreaSize; }

private:
    void Put(TransferNode* node);

    ULONG mCount;
    ULONG mFreeCount;
    ULONG mBufferSize;
    ULONG mRequestBlockSize;
    PUCHAR mDataArea;  // every node's buffer; tag "UB02"
    ULONG mDataAreaSize;
    TransferNode* mNodes;  // tag "UB01"
    LIST_ENTRY mFreeList;
    // Guards mFreeList and mFreeCount; the innermost lock of the driver
    // (taken under linkLock, never the other way), up to DISPATCH_LEVEL.
    KSPIN_LOCK mLock;
};
