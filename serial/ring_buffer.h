// The byte ring of each direction of the port: received bytes waiting for a
// read, written bytes waiting for the link. A pure data structure: no kernel
// call except the pool allocation behind Allocate and Free.
//
// Locking: the caller's. The port calls every operation under the port lock,
// except Allocate at open and Free at teardown, when nothing else touches
// the ring. Count and Size may be read from any context without the lock
// (the 80 % mark at DataReceived, the drain loop at cleanup): both are
// stored atomically, so such a read sees a value the ring really had.
#pragma once

#include "frame/pool_tag.h"
#include "platform/wdk.h"

class RingBuffer {
public:
    static constexpr ULONG kPoolTag = PoolTag("KnKn");

    RingBuffer();
    ~RingBuffer();

    // Discards whatever the ring held. False when the pool has no room: the
    // ring is then left without storage (full and empty at once). Up to
    // DISPATCH_LEVEL.
    bool Allocate(ULONG bytes);
    void Free();
    void Reset();

    // Bytes actually stored or taken; a ring without storage moves none.
    ULONG Put(const UCHAR* data, ULONG n);
    ULONG Get(UCHAR* data, ULONG n);

    ULONG Count() const { return Load(count); }
    ULONG Size() const { return Load(size); }
    ULONG Room() const { return Size() - Count(); }
    bool HasStorage() const { return storage != nullptr; }

private:
    static ULONG Load(const ULONG& field);
    static void Store(ULONG& field, ULONG value);
    void Clear();

    PUCHAR begin;
    PUCHAR end;  // begin + size
    ULONG size;
    ULONG count;  // readPos == writePos when empty and when full; count tells them apart
    PUCHAR writePos;
    PUCHAR readPos;
    PVOID storage;  // non-paged, zero-filled; null without storage
};
