// Reads of the COM port under each serial time-out mode, on the virtual
// clock with exact times, with answers of known length from the instrument:
// "DATA:BLOC? 35" comes back as 40 bytes ("#235", 35 bytes, line feed).
#include "tests/serial/port/port_fixture.h"

#include "usbsim/scpi_instrument.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

namespace porttest {
namespace {

constexpr ULONG kAll = 0xFFFFFFFF;  // MAXULONG
constexpr char kFortyByteQuery[] = "DATA:BLOC? 35\n";
constexpr size_t kFortyBytes = 40;
constexpr uint64_t kQueryAtMs = 500;
// Long enough for any answer of the simulated instrument to be in.
constexpr int kSettleMs = 200;

struct ReadCase {
    const char* name;
    SERIAL_TIMEOUTS timeouts;  // RI, RM, RC, WM, WC
    size_t length;
    bool query;         // the 40-byte answer is asked for at kQueryAtMs
    uint64_t endsAtMs;  // after the read started; 0: checked against the answer's arrival below
    NTSTATUS status;
    size_t bytes;
};

class ReadTimeouts : public OpenPortTest, public ::testing::WithParamInterface<ReadCase> {
protected:
    void RunCase();
};

void ReadTimeouts::RunCase()
{
    const ReadCase& c = GetParam();
    SetTimeouts(c.timeouts.ReadIntervalTimeout, c.timeouts.ReadTotalTimeoutMultiplier,
                c.timeouts.ReadTotalTimeoutConstant);
    const uint64_t start = NowMs();
    auto read = StartRead(c.length);
    uint64_t queried = 0;
    if (c.query) {
        WaitUntil([&] { return NowMs() >= start + kQueryAtMs || read->Done(); });
        queried = NowMs();
        auto write = StartWrite(kFortyByteQuery);
        ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    }
    EXPECT_EQ(read->Wait(), c.status);
    EXPECT_EQ(read->Bytes(), c.bytes);
    if (c.endsAtMs != 0 || !c.query) {
        EXPECT_EQ(read->EndedAtMs() - start, c.endsAtMs);
    } else {
        EXPECT_GE(read->EndedAtMs(), queried);
        EXPECT_LT(read->EndedAtMs(), queried + kSettleMs);
    }
}

TEST_P(ReadTimeouts, EndsWhenItsModeSays)
{
    RunCase();
}

const ReadCase kReadCases[] = {
    // Open defaults: RI 0, RM 10, RC 2000: 2000 + 10 x 100 ms.
    ReadCase{"DefaultsNothingArrives", {0, 10, 2000, 0, 0}, 100, false, 3000, STATUS_TIMEOUT, 0},
    ReadCase{"DefaultsFortyArrive", {0, 10, 2000, 0, 0}, 100, true, 3000, STATUS_TIMEOUT, kFortyBytes},
    ReadCase{"ReturnAtOnceWithNothing", {kAll, 0, 0, 0, 0}, 100, false, 0, STATUS_SUCCESS, 0},
    ReadCase{"FirstBytesNothingArrives", {kAll, kAll, 700, 0, 0}, 100, false, 700, STATUS_TIMEOUT, 0},
    ReadCase{"FirstBytesReturnAtTheFirst", {kAll, kAll, 5000, 0, 0}, 100, true, 0, STATUS_SUCCESS, kFortyBytes},
    // Exactly the answer's length ends the read as soon as it is full.
    ReadCase{"UntilFullWithExactly", {0, 0, 0, 0, 0}, kFortyBytes, true, 0, STATUS_SUCCESS, kFortyBytes},
    ReadCase{"LengthZero", {0, 10, 2000, 0, 0}, 0, false, 0, STATUS_SUCCESS, 0},
};

INSTANTIATE_TEST_SUITE_P(Modes, ReadTimeouts, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same reads started 100 ms before the millisecond clock (a u32) wraps:
// their deadlines lie past the wrap, and each ends exactly as above. The
// virtual clock is moved there before the instrument is plugged, while
// nothing is due, so the jump costs no wall time.
constexpr uint64_t kWrapMs = 1ULL << 32;
constexpr uint64_t kPlugBeforeWrapMs = 1000;
constexpr uint64_t kReadBeforeWrapMs = 100;

void SleepUntilBeforeWrap(uint64_t msBefore)
{
    const uint64_t now = NowMs();
    uint64_t target = (now / kWrapMs + 1) * kWrapMs - msBefore;
    if (target < now) {
        target += kWrapMs;
    }
    for (uint64_t left = target - now; left != 0;) {
        const DWORD step = DWORD(std::min<uint64_t>(left, 0x7FFFFFFF));  // below INFINITE
        Sleep(step);
        left -= step;
    }
    ASSERT_EQ(NowMs() % kWrapMs, kWrapMs - msBefore);
}

// Moves the clock there with nothing plugged, then plugs and opens.
template <typename Base>
class AcrossTheClockWrap : public Base {
protected:
    AcrossTheClockWrap() { this->mPlugInSetUp = false; }
    void SetUp() override
    {
        Base::SetUp();
        SleepUntilBeforeWrap(kPlugBeforeWrapMs);
        this->PlugAndOpen();
        SleepUntilBeforeWrap(kReadBeforeWrapMs);
    }
};

class ReadTimeoutsAcrossTheClockWrap : public AcrossTheClockWrap<ReadTimeouts> {};

TEST_P(ReadTimeoutsAcrossTheClockWrap, EndsWhenItsModeSays)
{
    RunCase();
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadTimeoutsAcrossTheClockWrap, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

using TwoReadsAcrossTheClockWrap = AcrossTheClockWrap<OpenPortTest>;

// Reads of 500 and then 50 ms: the later one ends first, before the wrap,
// and that expiry leaves the other, due past the wrap, to its own deadline.
TEST_F(TwoReadsAcrossTheClockWrap, EachEndsAtItsOwnDeadline)
{
    const uint64_t start = NowMs();
    SetTimeouts(0, 0, 500);
    auto slow = StartRead(10);
    SetTimeouts(0, 0, 50);
    auto fast = StartRead(10);
    EXPECT_EQ(fast->Wait(), STATUS_TIMEOUT);
    EXPECT_EQ(fast->EndedAtMs() - start, 50u);
    EXPECT_FALSE(slow->Done());
    EXPECT_EQ(slow->Wait(), STATUS_TIMEOUT);
    EXPECT_EQ(slow->EndedAtMs() - start, 500u);
}

using ReadTest = OpenPortTest;

// Only RI: no limit for the first byte, then a gap of RI ends the read.
TEST_F(ReadTest, IntervalOnlyWaitsForTheFirstByteThenTheGapEndsIt)
{
    SetTimeouts(50, 0, 0);
    const uint64_t start = NowMs();
    auto read = StartRead(100);
    Sleep(5000);
    EXPECT_FALSE(read->Done()) << "no limit before the first byte";
    auto write = StartWrite(kFortyByteQuery);
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read->Wait(), STATUS_TIMEOUT);
    EXPECT_EQ(read->Bytes(), kFortyBytes);
    EXPECT_GE(read->EndedAtMs() - start, 5050u);
    EXPECT_LT(read->EndedAtMs() - start, 5000u + kSettleMs);
}

// All three 0: a read waits for its last byte, however long.
TEST_F(ReadTest, NoTimeoutWaitsForTheLastByte)
{
    SetTimeouts(0, 0, 0);
    auto read = StartRead(kFortyBytes + 1);
    auto write = StartWrite(kFortyByteQuery);
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    Sleep(60000);
    EXPECT_FALSE(read->Done());
    auto second = StartWrite("*OPC?\n");  // "1\n"
    ASSERT_EQ(second->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read->Bytes(), kFortyBytes + 1);
    EXPECT_EQ(read->Data().back(), '1');
}

// RM x length + RC past 32 bits saturates: 42949673 x 100 is 2^32 + 4,
// which 32-bit arithmetic would wrap to a 4 ms read.
TEST_F(ReadTest, ProductPastThirtyTwoBitsSaturatesInsteadOfWrapping)
{
    SetTimeouts(0, 42949673, 0);
    auto read = StartRead(100);
    Sleep(10000);
    EXPECT_FALSE(read->Done());
    EXPECT_TRUE(read->Cancel());
    EXPECT_EQ(read->Wait(), STATUS_CANCELLED);
}

// A full 4096-byte ring with 1001 more bytes held in the link: nothing is
// lost, and one read that empties the ring lets the rest in at once.
TEST_F(ReadTest, FullRingLeavesTheRestInTheLink)
{
    auto write = StartWrite("DATA:BLOC? 5090\n");  // "#45090", 5090 bytes, line feed: 5097
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    Sleep(1000);
    EXPECT_EQ(Opened().RxRing().Count(), 4096u);
    SetTimeouts(kAll, 0, 0);
    auto first = StartRead(4096);
    ASSERT_EQ(first->Wait(), STATUS_SUCCESS);
    ASSERT_EQ(first->Bytes(), 4096u);
    EXPECT_EQ(Opened().RxRing().Count(), 1001u) << "the same read moved the link's rest into the ring";
    auto second = StartRead(2000);
    ASSERT_EQ(second->Wait(), STATUS_SUCCESS);
    const std::string answer = first->Data() + second->Data();
    ASSERT_EQ(answer.size(), 5097u);
    const std::vector<uint8_t> expected = usbsim::scpi::BlockPattern(mDevices.back()->Config().seed, 5090);
    EXPECT_EQ(answer.substr(0, 6), "#45090");
    EXPECT_EQ(std::memcmp(expected.data(), answer.data() + 6, expected.size()), 0);
    EXPECT_EQ(answer.back(), '\n');
}

}  // namespace
}  // namespace porttest
