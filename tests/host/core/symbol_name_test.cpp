// How a report names a routine: an exported one by its name, one with
// internal linkage by its module and offset, never by a neighbour's name.
#include "core_support.h"

#include <gmock/gmock.h>

// Exported (the test binaries link with -rdynamic), placed just before the
// internal routine so that the nearest exported symbol below it is this one.
__attribute__((noinline)) void SymbolNameNeighbour()
{
    asm volatile("");
}

namespace {

__attribute__((noinline)) void InternalRoutine()
{
    asm volatile("");
}

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(SymbolName, ExportedRoutineByName)
{
    EXPECT_EQ(host::SymbolName(reinterpret_cast<const void*>(&SymbolNameNeighbour)), "SymbolNameNeighbour()");
}

TEST(SymbolName, InternalRoutineByModuleAndOffset)
{
    const std::string name = host::SymbolName(reinterpret_cast<const void*>(&InternalRoutine));
    EXPECT_THAT(name, StartsWith("test_host_core+0x"));
    EXPECT_THAT(name, Not(HasSubstr("SymbolNameNeighbour")));
}

}  // namespace
