/*
 * Keeps bytes in one circular block: Put advances writePos, Get advances readPos, and each copies
 * at most two runs, split where the block wraps. The positions rely on the caller's lock, while
 * size and count go through Load and Store so that they can also be read without it.
 */
#include "serial/ring_buffer.h"

#include "frame/allocate_pool.h"

RingBuffer::RingBuffer()
{
    Clear();
}

RingBuffer::~RingBuffer()
{
    Free();
}

ULONG RingBuffer::Load(const ULONG& field)
{
    // No ordering comes with the value: an unlocked reader learns nothing about the bytes or the
    // other field.
    return static_cast<ULONG>(ReadNoFence(reinterpret_cast<const volatile LONG*>(&field)));
}

void RingBuffer::Store(ULONG& field, ULONG value)
{
    WriteNoFence(reinterpret_cast<volatile LONG*>(&field), static_cast<LONG>(value));
}

// Frees nothing, because the constructor calls it while storage is still indeterminate.
void RingBuffer::Clear()
{
    begin = nullptr;
    end = nullptr;
    Store(size, 0);
    Store(count, 0);
    writePos = nullptr;
    readPos = nullptr;
    storage = nullptr;
}

bool RingBuffer::Allocate(ULONG bytes)
{
    Free();
    PVOID block = AllocatePool(NonPagedPool, bytes, kPoolTag, true);
    if (block == nullptr) {
        return false;
    }
    storage = block;
    begin = static_cast<PUCHAR>(block);
    end = begin + bytes;
    readPos = begin;
    writePos = begin;
    Store(size, bytes);
    Store(count, 0);
    return true;
}

void RingBuffer::Free()
{
    if (storage != nullptr) {
        ExFreePoolWithTag(storage, kPoolTag);
    }
    Clear();
}

void RingBuffer::Reset()
{
    Store(count, 0);
    readPos = begin;
    writePos = begin;
}

ULONG RingBuffer::Put(const UCHAR* data, ULONG n)
{
    ULONG total = 0;
    while (n != 0 && Count() != Size()) {
        // Equal positions mean empty here, as the loop has ruled out full. With 8 bytes, readPos
        // at 2 and writePos at 6, a Put of 5 stores 2 up to the end, then 2 from the start, and
        // returns 4.
        const PUCHAR limit = readPos > writePos ? readPos : end;
        ULONG chunk = static_cast<ULONG>(limit - writePos);
        if (chunk > n) {
            chunk = n;
        }
        RtlCopyMemory(writePos, data, chunk);
        writePos += chunk;
        if (writePos == end) {
            writePos = begin;
        }
        Store(count, Count() + chunk);
        data += chunk;
        n -= chunk;
        total += chunk;
    }
    return total;
}

ULONG RingBuffer::Get(UCHAR* data, ULONG n)
{
    ULONG total = 0;
    while (n != 0 && Count() != 0) {
        // Equal positions mean full here, so everything up to the end is data.
        const PUCHAR limit = writePos > readPos ? writePos : end;
        ULONG chunk = static_cast<ULONG>(limit - readPos);
        if (chunk > n) {
            chunk = n;
        }
        RtlCopyMemory(data, readPos, chunk);
        readPos += chunk;
        if (readPos == end) {
            readPos = begin;
        }
        Store(count, Count() - chunk);
        data += chunk;
        n -= chunk;
        total += chunk;
    }
    return total;
}
