// The interval time-out belongs to the read it was armed for: a read that
// ends otherwise (here its owner cancels it) leaves the timer running, and
// when it fires it must not end the read queued next, which has no byte yet
// and so no limit.
#include "tests/serial/port/port_fixture.h"

#include <gmock/gmock.h>

namespace porttest {
namespace {

constexpr ULONG kIntervalMs = 50;
constexpr char kIdentity[] = "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n";

using ReadIntervalTest = OpenPortTest;

TEST_F(ReadIntervalTest, TheTimerOfACancelledReadLeavesTheNextReadAlone)
{
    SetTimeouts(kIntervalMs, 0, 0);
    auto first = StartRead(100);
    auto query = StartWrite("*IDN?\n");
    ASSERT_EQ(query->Wait(), STATUS_SUCCESS);
    const uint64_t armedAt = NowMs();  // the answer is in the read: the interval runs from here
    Sleep(10);
    ASSERT_FALSE(first->Done());
    EXPECT_TRUE(first->Cancel());
    EXPECT_EQ(first->Wait(), STATUS_SUCCESS) << "cancelled with the answer it holds";
    EXPECT_EQ(first->Data(), kIdentity);

    auto second = StartRead(100);
    Sleep(armedAt + 10 * kIntervalMs - NowMs());
    EXPECT_FALSE(second->Done()) << "no byte yet: no limit";

    const uint64_t answeredAt = NowMs();
    auto again = StartWrite("*IDN?\n");
    ASSERT_EQ(again->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(second->Wait(), STATUS_TIMEOUT);
    EXPECT_EQ(second->EndedAtMs() - answeredAt, kIntervalMs) << "its own interval, from its own bytes";
    EXPECT_EQ(second->Data(), kIdentity);
}

}  // namespace
}  // namespace porttest
