// Memory descriptor lists. Host memory is one address space, so an MDL
// describes its buffer by address and length and maps to the same address.
#include "host/io/io.h"

#include <unordered_map>

namespace host::io {
namespace {

constexpr ULONG_PTR kPageSize = 4096;

struct MdlTable {
    std::mutex lock;
    std::unordered_map<PMDL, const void*> live;  // MDL -> who allocated it
};

MdlTable& Table()
{
    static MdlTable* table = new MdlTable;
    return *table;
}

std::string ReportMdls()
{
    MdlTable& table = Table();
    std::lock_guard guard(table.lock);
    std::string report;
    for (auto& [mdl, allocator] : table.live) {
        char line[256];
        snprintf(line, sizeof line, "MDL %p for %u bytes at %p allocated by %s\n", static_cast<void*>(mdl),
                 mdl->ByteCount, MmGetMdlVirtualAddress(mdl), SymbolName(allocator).c_str());
        report += line;
    }
    return report;
}

void EnsureLeakReporter()
{
    static const bool registered = (RegisterLeakReporter("MDLs", ReportMdls), true);
    (void)registered;
}

}  // namespace

PMDL AllocateMdl(PVOID address, ULONG length, BOOLEAN secondary, PIRP irp, const void* allocator)
{
    EnsureLeakReporter();
    auto* mdl = new MDL{};
    const auto va = reinterpret_cast<ULONG_PTR>(address);
    mdl->Size = static_cast<SHORT>(sizeof(MDL));
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~(kPageSize - 1));
    mdl->ByteOffset = static_cast<ULONG>(va & (kPageSize - 1));
    mdl->ByteCount = length;
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    {
        MdlTable& table = Table();
        std::lock_guard guard(table.lock);
        table.live.emplace(mdl, allocator);
    }
    if (irp != nullptr) {
        if (!secondary) {
            irp->MdlAddress = mdl;
        } else {
            PMDL* link = &irp->MdlAddress;
            while (*link != nullptr) {
                link = &(*link)->Next;
            }
            *link = mdl;
        }
    }
    return mdl;
}

PMDL LockedMdlFor(PVOID address, ULONG length)
{
    PMDL mdl = AllocateMdl(address, length, FALSE, nullptr, __builtin_return_address(0));
    mdl->MdlFlags |= MDL_PAGES_LOCKED;  // what probing and locking a caller's buffer leaves
    return mdl;
}

void FreeMdl(PMDL mdl, const void* caller)
{
    {
        MdlTable& table = Table();
        std::lock_guard guard(table.lock);
        if (table.live.erase(mdl) == 0) {
            Violation("not a live MDL", caller, "IoFreeMdl(%p): freed twice, or never allocated",
                      static_cast<void*>(mdl));
        }
    }
    delete mdl;
}

}  // namespace host::io

using namespace host::io;

ZORV_EXTERN_C_BEGIN

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    if (host::ShouldFail("IoAllocateMdl")) {
        return nullptr;
    }
    return AllocateMdl(VirtualAddress, Length, SecondaryBuffer, Irp, __builtin_return_address(0));
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

VOID IoFreeMdl(PMDL Mdl)
{
    FreeMdl(Mdl, __builtin_return_address(0));
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority)
{
    PMDL mdl = MemoryDescriptorList;
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))) {
        host::Violation("MDL mapped without locked pages", __builtin_return_address(0),
                        "MmMapLockedPagesSpecifyCache(%p): neither locked nor built for nonpaged pool",
                        static_cast<void*>(mdl));
    }
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

ZORV_EXTERN_C_END
