// A flush issued at the very moment an earlier one ends, by its limit or by
// the drain, waits for what was written before it: the earlier flush's
// ending does not take it along, nor take away its own five seconds. The
// serial mode forces the moment: the second flush's thread takes the turn
// when the ending reaches the flush queue.
#include "tests/serial/port/port_fixture.h"

#include <atomic>
#include <type_traits>

namespace porttest {
namespace {

// The preemption point is the flush queue's lock, its first member.
static_assert(std::is_standard_layout_v<IrpQueue>);

constexpr uint64_t kLimitMs = 5000;

// FlushFileBuffers on a thread of its own, once start is signalled: its
// result and when it began and ended. The fields are read after Join.
class Flusher {
public:
    Flusher(HANDLE handle, const void* start, std::function<void()> before = {})
    {
        mThread = host::StartThread(host::ThreadKind::User, "flusher", [this, handle, start, before] {
            if (start != nullptr) {
                (void)KeWaitForSingleObject(const_cast<void*>(start), Executive, KernelMode, FALSE, nullptr);
            }
            if (before) {
                before();
            }
            begunAt = NowMs();
            flushed = FlushFileBuffers(handle);
            endedAt = NowMs();
            done.store(true);
        });
    }
    void Join() { host::JoinThread(mThread); }
    PKTHREAD Thread() const { return mThread; }

    std::atomic<bool> done{false};
    BOOL flushed = FALSE;
    uint64_t begunAt = 0;
    uint64_t endedAt = 0;

private:
    PKTHREAD mThread = nullptr;
};

struct FlushOrderCase {
    const char* name;
    bool firstEndsAtDrain;  // otherwise at its limit
};

void PrintTo(const FlushOrderCase& c, std::ostream* os)
{
    *os << c.name;
}

class FlushOrderTest : public OpenPortTest, public ::testing::WithParamInterface<FlushOrderCase> {};

// The first flush ends at its limit or at the drain; the second, issued as
// the first ends, ends the other way: at the drain, or at its own limit.
TEST_P(FlushOrderTest, AFlushIssuedAsAnotherEndsWaitsForItsOwnBytes)
{
    if (host::GetScheduling() != host::Scheduling::Serial) {
        GTEST_SKIP() << "needs the serial mode (ZORV_SCHED=serial) to force the preemption";
    }
    const FlushOrderCase c = GetParam();
    SerialPort* port = Port();
    // Text without its terminator waits in the link for the rest.
    ASSERT_EQ(StartWrite("*CLS")->Wait(), STATUS_SUCCESS);
    Flusher first(mHandle, nullptr);
    WaitUntil([&] { return PortProbe::FlushQueue(port).Count() == 1 && host::IsWaiting(first.Thread()); });

    // Woken as the first ends, by the timer's expiry or the drain's signal.
    const void* ending =
        c.firstEndsAtDrain ? static_cast<const void*>(&PortProbe::TxEmptyEvent(port)) : &PortProbe::FlushTimer(port);
    // At the drain it brings a partial command of its own; at the limit the
    // first one's is still there.
    std::function<void()> before;
    if (c.firstEndsAtDrain) {
        before = [&] { ASSERT_EQ(StartWrite("*CLS")->Wait(), STATUS_SUCCESS); };
    }
    Flusher second(mHandle, ending, before);
    host::PreemptAt(&PortProbe::FlushQueue(port), second.Thread());
    uint64_t drainAt = 0;
    if (c.firstEndsAtDrain) {
        drainAt = NowMs();
        ASSERT_EQ(StartWrite("\n")->Wait(), STATUS_SUCCESS);
    }
    first.Join();
    EXPECT_FALSE(host::PreemptionPending()) << "the first flush's ending never reached the flush queue";
    EXPECT_TRUE(first.flushed);
    if (c.firstEndsAtDrain) {
        EXPECT_LT(first.endedAt - drainAt, 1000u) << "when the link had sent the command";
        LARGE_INTEGER past = {.QuadPart = -LONGLONG(kLimitMs + 1000) * 10000};
        const bool ended =
            KeWaitForSingleObject(second.Thread(), Executive, KernelMode, FALSE, &past) == STATUS_SUCCESS;
        EXPECT_TRUE(ended) << "no limit: the drain took the second flush's timer away";
        if (!ended) {
            CloseHandle(mHandle);  // the cleanup cancels it
            mHandle = INVALID_HANDLE_VALUE;
        }
        second.Join();
        EXPECT_EQ(second.endedAt - second.begunAt, kLimitMs) << "its own limit";
    } else {
        EXPECT_EQ(first.endedAt - first.begunAt, kLimitMs) << "never drained: the limit";
        Sleep(1000);
        EXPECT_FALSE(second.done.load()) << "ended with the first, its command still in the link";
        drainAt = NowMs();
        ASSERT_EQ(StartWrite("\n")->Wait(), STATUS_SUCCESS);
        second.Join();
        EXPECT_GE(second.endedAt, drainAt);
        EXPECT_LT(second.endedAt - drainAt, 1000u) << "when the link had sent its command";
    }
    EXPECT_TRUE(second.flushed);
}

// The second flush arms the timer again between the first one's expiry and
// the expiry's DPC: that DPC is then stale, and the second has its full
// five seconds, as has the first with it (each flush arms the one timer).
TEST_F(FlushOrderTest, AFlushBetweenAnExpiryAndItsDpcHasItsOwnLimit)
{
    if (host::GetScheduling() != host::Scheduling::Serial) {
        GTEST_SKIP() << "needs the serial mode (ZORV_SCHED=serial) to force the preemption";
    }
    SerialPort* port = Port();
    SetTimeouts(0, 0, 0);  // no write timer takes the port lock before the expiry's DPC
    ASSERT_EQ(StartWrite("*CLS")->Wait(), STATUS_SUCCESS);
    Flusher first(mHandle, nullptr);
    WaitUntil([&] { return PortProbe::FlushQueue(port).Count() == 1 && host::IsWaiting(first.Thread()); });
    Flusher second(mHandle, &PortProbe::FlushTimer(port));
    // The expiry's DPC looks at the timer under the port lock.
    host::PreemptAt(&PortProbe::PortLock(port), second.Thread());
    second.Join();
    first.Join();
    EXPECT_FALSE(host::PreemptionPending()) << "nothing took the port lock after the expiry";
    EXPECT_TRUE(second.flushed);
    EXPECT_EQ(second.endedAt - second.begunAt, kLimitMs) << "its own limit, not the first one's";
    EXPECT_TRUE(first.flushed);
    EXPECT_EQ(first.endedAt, second.endedAt) << "the timer the second armed again";
}

INSTANTIATE_TEST_SUITE_P(Ends, FlushOrderTest,
                         ::testing::Values(FlushOrderCase{"FirstAtItsLimit", false},
                                           FlushOrderCase{"FirstAtTheDrain", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace porttest
