/*
 * Gives objects tagged pool and frees them with tag 0, since a plain delete is not told which tag
 * the block got.
 */
#include "frame/pool_object.h"

#include "frame/allocate_pool.h"

void* PoolObject::operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept
{
    return AllocatePool(poolType, size, tag, true);
}

void PoolObject::operator delete(void* block)
{
    if (block != nullptr) {
        ExFreePoolWithTag(block, 0);
    }
}

void PoolObject::operator delete(void* block, POOL_TYPE, ULONG)
{
    PoolObject::operator delete(block);
}

PoolObject::~PoolObject() = default;
