// An owned, zero-terminated wide string in pool (the port's static id).
#pragma once

#include "frame/pool_object.h"
#include "frame/pool_tag.h"
#include "platform/wdk.h"

// A pool object only for its operator delete: it lives inside its owner.
class PoolWideString : public PoolObject {
public:
    static constexpr ULONG kPoolTag = PoolTag("KnSB");

    PoolWideString() = default;
    ~PoolWideString() override;

    // Replaces the text with a copy of a zero-terminated one; false when the
    // pool has no room, leaving the string empty.
    bool Assign(PCWSTR text);
    void Free();
    // As counted strings: the same length and the same characters, case
    // counting. An empty string equals nothing, so that a port that was
    // never given a name cannot be found by one.
    bool Equals(PCWSTR text) const;
    bool IsEmpty() const { return buffer == nullptr; }
    PCWSTR Text() const { return buffer; }

private:
    PWCHAR buffer = nullptr;
    ULONG byteSize = 0;  // the terminating zero included
};
