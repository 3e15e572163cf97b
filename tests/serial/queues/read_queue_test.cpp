// Reads on the virtual clock: each time-out mode with exact times, the
// immediate paths, length 0, and the interval timer ending only the read it
// was armed for.
#include "port_fixture.h"

namespace {

using ReadQueueTest = PortTest;

constexpr ULONG kAll = 0xFFFFFFFF;  // MAXULONG

std::string Text(const host::RequestResult& result)
{
    return std::string(result.output.begin(), result.output.begin() + result.information);
}

TEST_F(ReadQueueTest, OpenDefaultsEndAHundredByteReadAfterThreeSeconds)
{
    const struct {
        const char* name;
        std::string arriving;
    } cases[] = {{"nothing arrives", ""}, {"40 bytes arrive", std::string(40, 'x')}};
    for (const auto& c : cases) {
        const ULONGLONG start = NowMs();
        auto read = Read(100);
        Sleep(500);
        Arrive(c.arriving);
        EXPECT_EQ(WaitMs(*read, start), 2000u + 10 * 100) << c.name;
        EXPECT_EQ(read->Wait().status, STATUS_TIMEOUT) << c.name;
        EXPECT_EQ(read->Wait().information, c.arriving.size()) << c.name;
    }
    EXPECT_EQ(port->settings.ReceivedCount, 40u) << "reads ended through the queue are counted";
}

TEST_F(ReadQueueTest, ReturnAtOnceGivesWhatIsBufferedEvenNothing)
{
    SetTimeouts({kAll, 0, 0, 0, 0});
    for (const std::string buffered : {"12345", ""}) {
        Locked([&] { port->rxRing.Put(reinterpret_cast<const UCHAR*>(buffered.data()), ULONG(buffered.size())); });
        auto read = Read(100);
        ASSERT_TRUE(read->Done());
        EXPECT_EQ(read->Returned(), STATUS_SUCCESS);
        EXPECT_EQ(Text(read->Wait()), buffered);
    }
    EXPECT_EQ(port->settings.ReceivedCount, 0u) << "reads satisfied at once are not counted";
}

TEST_F(ReadQueueTest, WaitForFirstBytesReturnsWithThemOrTimesOutAtTheConstant)
{
    SetTimeouts({kAll, kAll, 500, 0, 0});
    const ULONGLONG start = NowMs();
    auto read = Read(100);
    Sleep(100);
    EXPECT_FALSE(read->Done());
    Arrive("abc");
    EXPECT_EQ(WaitMs(*read, start), 100u);
    EXPECT_EQ(read->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(Text(read->Wait()), "abc");

    const ULONGLONG second = NowMs();
    auto empty = Read(100);
    EXPECT_EQ(WaitMs(*empty, second), 500u);
    EXPECT_EQ(empty->Wait().status, STATUS_TIMEOUT);
    EXPECT_EQ(empty->Wait().information, 0u);

    Locked([&] { port->rxRing.Put(reinterpret_cast<const UCHAR*>("xy"), 2); });
    auto buffered = Read(100);
    ASSERT_TRUE(buffered->Done()) << "bytes already there return at once";
    EXPECT_EQ(Text(buffered->Wait()), "xy");
}

TEST_F(ReadQueueTest, IntervalOnlyWaitsForTheFirstByteThenTheGapEndsIt)
{
    SetTimeouts({50, 0, 0, 0, 0});
    auto read = Read(100);
    Sleep(10 * 24 * 3600 * 1000ULL);
    EXPECT_FALSE(read->Done()) << "no limit for the first byte";
    Arrive("ab");
    Sleep(30);
    Arrive("c");  // restarts the gap
    const ULONGLONG last = NowMs();
    EXPECT_EQ(WaitMs(*read, last), 50u);
    EXPECT_EQ(read->Wait().status, STATUS_TIMEOUT);
    EXPECT_EQ(Text(read->Wait()), "abc");
}

TEST_F(ReadQueueTest, UntilFullWaitsForTheLastByte)
{
    SetTimeouts({0, 0, 0, 0, 0});
    Locked([&] { port->rxRing.Put(reinterpret_cast<const UCHAR*>("123456789"), 9); });
    auto read = Read(10);
    EXPECT_EQ(port->rxRing.Count(), 0u) << "the buffered bytes moved into the read at once";
    Sleep(10 * 24 * 3600 * 1000ULL);
    EXPECT_FALSE(read->Done());
    Arrive("0");
    EXPECT_EQ(read->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(Text(read->Wait()), "1234567890");
}

TEST_F(ReadQueueTest, ExactlyWhatIsBufferedOrNothingCompletesAtOnce)
{
    Locked([&] { port->rxRing.Put(reinterpret_cast<const UCHAR*>("hello"), 5); });
    for (ULONG length : {0u, 5u}) {
        auto read = Read(length);
        ASSERT_TRUE(read->Done()) << length;
        EXPECT_EQ(read->Returned(), STATUS_SUCCESS);
        EXPECT_EQ(read->Wait().information, length);
    }
    // Behind a queued read, even a read of what is buffered waits its turn.
    auto first = Read(3);
    Locked([&] { port->rxRing.Put(reinterpret_cast<const UCHAR*>("ab"), 2); });
    auto second = Read(2);
    EXPECT_FALSE(second->Done());
    Arrive("c");
    Arrive("de");
    EXPECT_EQ(Text(first->Wait()), "abc");
    EXPECT_EQ(Text(second->Wait()), "de");
}

// The port's pump puts what the link holds into the ring and fills once:
// bytes the oldest read leaves over go to the next one then, not at some
// later pump (a read arriving meanwhile would otherwise take them first).
TEST_F(ReadQueueTest, AFinishedReadHandsWhatItLeftToTheNextReadInTheSameFill)
{
    const struct {
        const char* name;
        SERIAL_TIMEOUTS timeouts;
        std::string arriving;
        ULONG secondLength;
        std::string first, second;
    } cases[] = {
        {"wait for the first bytes", {kAll, kAll, 500, 0, 0}, "abcdef", 10, "abc", "def"},
        {"until full", {0, 0, 0, 0, 0}, "abcdef", 3, "abc", "def"},
        {"return at once", {kAll, 0, 0, 0, 0}, "abcdef", 10, "abc", "def"},
        {"return at once, nothing buffered", {kAll, 0, 0, 0, 0}, "", 10, "", ""},
    };
    for (const auto& c : cases) {
        SetTimeouts({0, 0, 0, 0, 0});  // both wait, whatever the case's mode
        auto first = Read(3);
        auto second = Read(c.secondLength);
        SetTimeouts(c.timeouts);
        Locked([&] {
            port->rxRing.Put(reinterpret_cast<const UCHAR*>(c.arriving.data()), ULONG(c.arriving.size()));
            (void)port->readQueue.FillHeadRead();
        });
        ASSERT_TRUE(first->Done()) << c.name;
        ASSERT_TRUE(second->Done()) << c.name << ": the second read left waiting beside buffered bytes";
        EXPECT_EQ(Text(first->Wait()), c.first) << c.name;
        EXPECT_EQ(Text(second->Wait()), c.second) << c.name;
        EXPECT_EQ(port->rxRing.Count(), 0u) << c.name;
    }
}

// The immediate paths of the modes that return what is buffered serve only
// a read with none queued before it: the bytes in the ring came before
// anything a queued read is still waiting for.
TEST_F(ReadQueueTest, AReadBehindAQueuedOneTakesNothingAtOnceInTheModesThatReturnEarly)
{
    const struct {
        const char* name;
        SERIAL_TIMEOUTS timeouts;
        std::string second;  // after "ab" was buffered and "cd" arrived
    } cases[] = {
        {"wait for the first bytes", {kAll, kAll, 500, 0, 0}, "cd"},
        {"return at once", {kAll, 0, 0, 0, 0}, ""},
    };
    for (const auto& c : cases) {
        SetTimeouts({0, 0, 0, 0, 0});
        auto first = Read(3);
        SetTimeouts(c.timeouts);
        Locked([&] { port->rxRing.Put(reinterpret_cast<const UCHAR*>("ab"), 2); });
        auto second = Read(10);
        Arrive("cd");
        EXPECT_EQ(Text(first->Wait()), "ab") << c.name;
        EXPECT_EQ(Text(second->Wait()), c.second) << c.name;
        (void)Read(kOpenQueueSize)->Wait();  // what is left over, for the next case
    }
}

TEST_F(ReadQueueTest, AnIntervalDpcQueuedForAFinishedReadLeavesTheNextOneAlone)
{
    SetTimeouts({50, 0, 0, 0, 0});
    auto first = Read(4);
    auto second = Read(4);
    Arrive("ab");  // arms the interval timer for the first read
    // The timer fires; before its DPC gets the port lock, the rest of the
    // first read arrives and ends it.
    port->beforeDpcTakesLock = [this] {
        KeAcquireSpinLockAtDpcLevel(&port->lock);
        port->rxRing.Put(reinterpret_cast<const UCHAR*>("cd"), 2);
        (void)port->readQueue.FillHeadRead();
        KeReleaseSpinLockFromDpcLevel(&port->lock);
    };
    Sleep(60);
    EXPECT_FALSE(port->beforeDpcTakesLock) << "the interval DPC ran";
    EXPECT_EQ(first->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(Text(first->Wait()), "abcd");
    EXPECT_FALSE(second->Done()) << "the DPC was armed for the first read only";
    Arrive("wxyz");
    EXPECT_EQ(second->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(Text(second->Wait()), "wxyz");
}

TEST_F(ReadQueueTest, AModeChangeAppliesToAQueuedReadAtTheNextFill)
{
    const ULONGLONG start = NowMs();
    auto read = Read(100);  // 3000 ms under the open defaults
    SetTimeouts({kAll, 0, 0, 0, 0});
    EXPECT_FALSE(read->Done());
    Arrive("");  // the next fill applies the new mode: return at once
    ASSERT_TRUE(read->Done());
    EXPECT_EQ(read->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(NowMs(), start);
}

}  // namespace
