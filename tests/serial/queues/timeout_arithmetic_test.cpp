// The read and write time-out arithmetic and the millisecond deadlines, as
// pure functions: every mode, products past 32 bits, the transmit time of a
// port that pretends to send, and deadlines across the clock's wrap.
#include "serial/millisecond_clock.h"
#include "serial/serial_timeouts.h"

#include <gtest/gtest.h>

namespace {

constexpr ULONG kAll = 0xFFFFFFFF;  // MAXULONG

SERIAL_TIMEOUTS Read(ULONG ri, ULONG rm, ULONG rc)
{
    return {ri, rm, rc, 0, 0};
}

TEST(ReadTimeoutMode, EachCombinationHasOneMode)
{
    const struct {
        ULONG ri, rm, rc;
        ReadTimeoutMode mode;
    } cases[] = {
        {0, 0, 0, kReadUntilFull},
        {kAll, kAll, 500, kReadWaitForFirstBytes},
        {kAll, kAll, kAll, kReadWaitForFirstBytes},
        {kAll, 0, 0, kReadReturnAtOnce},
        {kAll, kAll, 0, kReadReturnAtOnce},
        {kAll, 5, 0, kReadTimed},
        {kAll, 0, 500, kReadTimed},
        {0, 10, 2000, kReadTimed},
        {50, 0, 0, kReadTimed},
        {0, 0, 1, kReadTimed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadTimeoutModeOf(Read(c.ri, c.rm, c.rc)), c.mode) << c.ri << "/" << c.rm << "/" << c.rc;
    }
}

TEST(ReadTotalTimeout, FollowsTheModeAndSaturatesInsteadOfWrapping)
{
    const struct {
        const char* name;
        ULONG ri, rm, rc, length;
        ULONG expected;
    } cases[] = {
        {"open defaults, 100 bytes", 0, 10, 2000, 100, 3000},
        {"interval only: no total", 50, 0, 0, 100, 0},
        {"until full: none", 0, 0, 0, 100, 0},
        {"return at once: none", kAll, 0, 0, 100, 0},
        {"first bytes: the constant", kAll, kAll, 500, 100, 500},
        {"first bytes, MAXULONG constant", kAll, kAll, kAll, 100, 0x7FFFFFFF},
        {"largest that fits the signed compare", 0, 1, 0x7FFFFFFE, 1, 0x7FFFFFFF},
        {"negative in 32 bits", 0, 0x10000, 0, 0x8000, 0x7FFFFFFF},
        // 2^32 + 5 wraps to 5 ms in 32 bits.
        {"product past 32 bits", 0, 0x10000, 5, 0x10000, 0x7FFFFFFF},
        // 2^32 exactly wraps to 0: no time-out at all in 32 bits.
        {"product wrapping to 0", 0, 0x10000, 0, 0x10000, 0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        const SERIAL_TIMEOUTS timeouts = Read(c.ri, c.rm, c.rc);
        EXPECT_EQ(ReadTotalTimeout(ReadTimeoutModeOf(timeouts), timeouts, c.length), c.expected) << c.name;
    }
}

TEST(WriteTotalTimeout, MultiplierTimesLengthPlusConstantSaturated)
{
    const struct {
        ULONG wm, wc, length;
        ULONG expected;
    } cases[] = {
        {10, 2000, 100, 3000},
        {0, 0, 100, 0},
        {0, 0x90000000, 0, 0x7FFFFFFF},
        {0x10000, 7, 0x10000, 0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WriteTotalTimeout({0, 0, 0, c.wm, c.wc}, c.length), c.expected) << c.wm << "x" << c.length;
    }
}

TEST(SimulatedTransmitTime, TenBitTimesPerByteNeverZero)
{
    const struct {
        ULONG baud, length;
        ULONG expected;
    } cases[] = {
        {9600, 96, 100},
        {0, 96, 20},
        {0, 0, 20},
        {9600, 0, 1},
        {115200, 1, 1},
        {19, 3, 3000},  // a tenth of the rate: 1 byte a second
        {5, 3, 6000},   // below 10 baud: 3 x 10000 / 5
        {1, 1, 10000},
        {1, 0xFFFFFFFF, 0x7FFFFFFF},  // clamped
        {9600, 0x00500000, 5461333},  // length x 1000 past 32 bits before the division
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SimulatedTransmitTime(c.baud, c.length), c.expected) << c.baud << " baud, " << c.length;
    }
}

TEST(MillisecondDeadlines, SurviveTheClockWrap)
{
    const struct {
        ULONG now, timeout;
        ULONG deadline;
    } cases[] = {
        {1000, 0, kNoDeadline},
        {1000, 500, 1500},
        {0xFFFFFF00, 0x200, 0x100},
        {0xFFFFFF9C, 100, 1},  // lands on 0, which would read as never
    };
    for (const auto& c : cases) {
        const ULONG deadline = DeadlineAfter(c.now, c.timeout);
        EXPECT_EQ(deadline, c.deadline) << c.now << "+" << c.timeout;
        if (deadline != kNoDeadline) {
            EXPECT_FALSE(IsDue(deadline, c.now + c.timeout - 1));
            EXPECT_TRUE(IsDue(deadline, c.now + c.timeout + 1));
        }
    }
    EXPECT_EQ(MillisecondsUntil(0x10, 0xFFFFFFF0), 0x20);
    EXPECT_EQ(MillisecondsUntil(0xFFFFFFF0, 0x10), -0x20);
}

}  // namespace
