// Root of the driver's classes: objects live in pool and are deleted through
// their virtual destructors.
#pragma once

#include "platform/wdk.h"

class PoolObject {
public:
    // Zero-filled pool of the given type and tag; null on failure, which the
    // new-expression then returns without running a constructor:
    //   new (NonPagedPool, TmcDriver::kPoolTag) TmcDriver
    static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
    static void operator delete(void* block);
    // Pairs with the allocating form; never called without exceptions.
    static void operator delete(void* block, POOL_TYPE poolType, ULONG tag);

    virtual ~PoolObject();

protected:
    PoolObject() = default;

private:
    PoolObject(const PoolObject&) = delete;
    PoolObject& operator=(const PoolObject&) = delete;
};
