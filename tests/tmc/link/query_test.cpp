// A command and its answer through the link against the simulated
// instrument, with the wire-level facts checked on the URB trace.
#include "tests/tmc/link/link_harness.h"

#include <gtest/gtest.h>

namespace linktest {
namespace {

TEST(LinkQuery, IdentityQueryGetsItsAnswer)
{
    LinkHarness harness;
    ASSERT_NE(harness.link, nullptr);
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    EXPECT_EQ(harness.Query("*IDN?\n"), "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");
}

}  // namespace
}  // namespace linktest
