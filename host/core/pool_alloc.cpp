// The pool. Every block is recorded with its tag, size, pool type and the
// caller that allocated it; outstanding bytes and blocks are kept per tag.
// New memory is filled with a pattern, freed memory scribbled, so that reads
// of uninitialised or freed pool show. Freeing with another tag, or freeing
// what is not a pool block (a double free), is a broken rule.
#include "host/core/host.h"
#include "host/sched/sched.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

namespace host {
namespace {

constexpr unsigned char kFreshPattern = 0xCD;
constexpr unsigned char kFreedPattern = 0xDD;
constexpr size_t kLeakBlocksListed = 8;

struct Block {
    ULONG tag;
    POOL_TYPE type;
    size_t size;
    uint64_t sequence;
    const void* caller;
};

struct PoolState {
    LeanLock mutex;
    std::unordered_map<const void*, Block> blocks;
    SpareNodes<std::unordered_map<const void*, Block>> spareBlocks;  // a driver frees and allocates per request
    std::map<ULONG, PoolUsage> usage;
    uint64_t sequence = 0;
};

PoolState& State()
{
    static auto* state = new PoolState;
    return *state;
}

bool IsPagedType(POOL_TYPE type)
{
    return type == PagedPool || type == PagedPoolCacheAligned;
}

bool IsKnownType(POOL_TYPE type)
{
    switch (type) {
    case NonPagedPool:
    case PagedPool:
    case NonPagedPoolMustSucceed:
    case NonPagedPoolCacheAligned:
    case PagedPoolCacheAligned:
    case NonPagedPoolNx: return true;
    }
    return false;
}

std::string ReportPool()
{
    auto& state = State();
    std::lock_guard guard(state.mutex);
    if (state.blocks.empty()) {
        return "";
    }
    std::string out;
    char text[160];
    for (const auto& [tag, usage] : state.usage) {
        if (usage.blocks == 0) {
            continue;
        }
        snprintf(text, sizeof text, "\n  tag '%s': %llu blocks, %llu bytes", TagName(tag).c_str(),
                 (unsigned long long)usage.blocks, (unsigned long long)usage.bytes);
        out += text;
        size_t listed = 0;
        for (const auto& [address, block] : state.blocks) {
            if (block.tag != tag || listed++ == kLeakBlocksListed) {
                continue;
            }
            snprintf(text, sizeof text, "\n    %p, %zu bytes, allocated in ", address, block.size);
            out += text + SymbolName(block.caller);
        }
    }
    return out;
}

}  // namespace

std::string TagName(ULONG tag)
{
    std::string name;
    for (int i = 0; i < 4; i++) {
        const char c = char(tag >> (8 * i));
        name += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return name;
}

PoolUsage PoolUsageOf(ULONG tag)
{
    auto& state = State();
    std::lock_guard guard(state.mutex);
    auto it = state.usage.find(tag);
    return it != state.usage.end() ? it->second : PoolUsage{};
}

std::map<ULONG, PoolUsage> PoolUsageByTag()
{
    auto& state = State();
    std::lock_guard guard(state.mutex);
    std::map<ULONG, PoolUsage> out;
    for (const auto& [tag, usage] : state.usage) {
        if (usage.blocks != 0) {
            out.emplace(tag, usage);
        }
    }
    return out;
}

bool PoolBlockType(const void* block, POOL_TYPE* type)
{
    auto& state = State();
    std::lock_guard guard(state.mutex);
    auto it = state.blocks.find(block);
    if (it == state.blocks.end()) {
        return false;
    }
    *type = it->second.type;
    return true;
}

void RegisterPoolLeakReporter()
{
    RegisterLeakReporter("pool", ReportPool);
}

}  // namespace host

using namespace host;

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    const void* caller = __builtin_return_address(0);
    if (!IsKnownType(PoolType)) {
        Violation("bad pool type", caller, "ExAllocatePoolWithTag with pool type %d", PoolType);
    }
    CheckIrqlAtMost(IsPagedType(PoolType) ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePoolWithTag", caller);
    if (PoolType == NonPagedPoolNx && !OsVersionAtLeast(6, 2)) {
        Violation("NonPagedPoolNx before 6.2", caller,
                  "ExAllocatePoolWithTag(NonPagedPoolNx, tag '%s'): this kernel version has no such pool type",
                  TagName(Tag).c_str());
    }
    if (NumberOfBytes == 0 &&
        !CheckOrCapture("zero-byte pool allocation", caller, "ExAllocatePoolWithTag(pool type %d, 0 bytes, tag '%s')",
                        PoolType, TagName(Tag).c_str())) {
        return nullptr;
    }
    if (ShouldFail("ExAllocatePoolWithTag", nullptr, Tag)) {
        return nullptr;
    }
    void* memory = std::malloc(NumberOfBytes);
    if (memory == nullptr) {
        return nullptr;
    }
    std::memset(memory, kFreshPattern, NumberOfBytes);
    auto& state = State();
    std::lock_guard guard(state.mutex);
    state.spareBlocks.Put(state.blocks, memory, Block{Tag, PoolType, NumberOfBytes, ++state.sequence, caller});
    PoolUsage& usage = state.usage[Tag];
    usage.blocks++;
    usage.bytes += NumberOfBytes;
    return memory;
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    const void* caller = __builtin_return_address(0);
    CheckIrqlAtMost(DISPATCH_LEVEL, "ExFreePoolWithTag", caller);
    auto& state = State();
    Block block;
    {
        std::lock_guard guard(state.mutex);
        auto it = state.blocks.find(P);
        if (it != state.blocks.end()) {
            block = it->second;
        } else {
            block.size = SIZE_MAX;
        }
    }
    if (block.size == SIZE_MAX) {
        CheckOrCapture("free of memory not from the pool", caller, "%p is not an allocated pool block (freed twice?)",
                       P);
        return;
    }
    if (Tag != 0 && Tag != block.tag) {
        CheckOrCapture("pool freed with a wrong tag", caller, "block %p has tag '%s', freed with '%s'", P,
                       TagName(block.tag).c_str(), TagName(Tag).c_str());
    }
    CheckNothingQueuedIn(P, block.size, caller);
    {
        std::lock_guard guard(state.mutex);
        const auto freed = state.blocks.find(P);
        if (freed == state.blocks.end()) {
            Violation("free of memory not from the pool", caller, "%p was freed twice at once", P);
        }
        state.spareBlocks.Drop(state.blocks, freed);
        PoolUsage& usage = state.usage[block.tag];
        usage.blocks--;
        usage.bytes -= block.size;
    }
    ForgetLocksIn(P, block.size);
    std::memset(P, kFreedPattern, block.size);
    std::free(P);
}

VOID ExFreePool(PVOID P)
{
    ExFreePoolWithTag(P, 0);
}
