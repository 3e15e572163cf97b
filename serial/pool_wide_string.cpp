/*
 * Keeps one nonpaged copy of the text and its size in bytes, freed on reassignment and
 * destruction.
 */
#include "serial/pool_wide_string.h"

#include "frame/allocate_pool.h"

namespace {

ULONG CharactersOf(PCWSTR text)
{
    ULONG n = 0;
    while (text[n] != 0) {
        n++;
    }
    return n;
}

}  // namespace

PoolWideString::~PoolWideString()
{
    Free();
}

void PoolWideString::Free()
{
    if (buffer != nullptr) {
        ExFreePoolWithTag(buffer, kPoolTag);
    }
    buffer = nullptr;
    byteSize = 0;
}

bool PoolWideString::Assign(PCWSTR text)
{
    // text must not point into the current buffer, which is gone before the copy is made.
    Free();
    const ULONG size = (CharactersOf(text) + 1) * sizeof(WCHAR);
    auto* copy = static_cast<PWCHAR>(AllocatePool(NonPagedPool, size, kPoolTag, false));
    if (copy == nullptr) {
        return false;
    }
    RtlCopyMemory(copy, text, size);
    buffer = copy;
    byteSize = size;
    return true;
}

bool PoolWideString::Equals(PCWSTR text) const
{
    if (buffer == nullptr || text == nullptr) {
        return false;
    }
    const ULONG size = (CharactersOf(text) + 1) * sizeof(WCHAR);
    // The size check comes first, so the comparison stays within buffer; RtlCompareMemory returns
    // the number of matching bytes.
    return size == byteSize && RtlCompareMemory(buffer, text, size) == size;
}
