// What a timed request queue keeps for each read, write or immediate
// character it holds: its deadline and how far its bytes have moved.
// Guarded by the port lock, like the queue that holds it.
#pragma once

#include "frame/pool_tag.h"
#include "platform/wdk.h"

struct TrackedRequest {
    static constexpr ULONG kPoolTag = PoolTag("AReq");

    // Non-paged and zero-filled; null when the pool has no room. Up to
    // DISPATCH_LEVEL, as Free.
    static TrackedRequest* Allocate();
    static void Free(TrackedRequest* tracked);

    LIST_ENTRY links;  // position in the queue's requests
    PIRP request;
    ULONG deadline;  // millisecond clock; kNoDeadline means never
    ULONG length;    // bytes the request asks to move
    ULONG done;      // bytes moved so far
    PUCHAR cursor;   // next position in the request's system buffer
    // Names this request to a timer armed for it; unlike the address, never
    // reused while a timer DPC may still look for it.
    ULONG ticket;
};
