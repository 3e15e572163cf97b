// Where an IN reader hands its completed reads, strictly in submission order.
#pragma once

#include "usb/transfer_pool.h"

class ReadSink {
public:
    // The node's buffer holds the received bytes and transferred their count.
    // From the call on the node belongs to the sink, which gives it back with
    // TransferPool::ReturnNode and may then call the reader's Refill.
    // DISPATCH_LEVEL with linkLock held: must not block.
    virtual void DeliverRead(TransferNode* node) = 0;

protected:
    ~ReadSink() = default;
};
