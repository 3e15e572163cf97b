// The instrument leaves while the port's transmit-done DPC hands a byte to
// the link. The DPC is held just after the link granted it staging space,
// the link stops meanwhile (the worker gives up on its held bulk-OUT
// transfer, reports transmit-done and ends), and only then does the DPC
// copy its byte: the staging buffer must still be there, and go once the
// DPC has committed.
#include "tests/serial/port/port_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace porttest {
namespace {

// Stops the first thread that releases a lock of the link from the staging
// grant once the port has stopped. With real threads it waits on a
// condition variable until Release. In the serial mode it hands the turn on
// and stays parked until a thread asks for the port lock it holds, the
// stop's own request once the link has let its staging buffer go, and then
// looks again. The hook shares the state, so a release seen while the hold
// goes away finds it still there.
// The transmit-done DPC the stopping worker queues may run late, after the
// stop has taken the staging buffer away: the stop (the thread named by
// StopsOnThisThread) waits at its first release of a link lock after the
// worker has ended, until the DPC is held.
class GrantHold {
public:
    explicit GrantHold(SerialPort* port) : mState(std::make_shared<State>())
    {
        mState->port = port;
        KeInitializeEvent(&mState->held, NotificationEvent, FALSE);
        host::SetSpinLockReleasedHook(
            [state = mState](const void* lock, const void* caller) { OnRelease(*state, lock, caller); });
    }
    ~GrantHold()
    {
        Release();
        host::SetSpinLockReleasedHook(nullptr);
    }

    bool WaitHeld()
    {
        LARGE_INTEGER limit = {.QuadPart = -10LL * 1000 * 10000};  // 10 s of host time
        return KeWaitForSingleObject(&mState->held, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS;
    }
    void Release()
    {
        std::lock_guard guard(mState->mutex);
        mState->released = true;
        mState->changed.notify_all();
    }
    // Called first thing on the thread that will stop the port.
    void StopsOnThisThread() { mState->stopper = KeGetCurrentThread(); }
    // The serial mode's: whether the link had stopped when the hold ended.
    bool StoppedWhileHeld() const { return mState->stoppedWhileHeld.load(); }

private:
    // Rounds of parking before the serial hold gives up on the stop.
    static constexpr int kSerialRounds = 1000;

    struct State {
        SerialPort* port = nullptr;
        std::atomic<PKTHREAD> stopper{nullptr};
        KEVENT held;
        std::atomic<bool> taken{false};
        std::atomic<bool> stoppedWhileHeld{false};
        std::mutex mutex;  // guards released; never held across a host call
        std::condition_variable changed;
        bool released = false;
    };

    static void OnRelease(State& state, const void* lock, const void* caller)
    {
        const auto* begin = reinterpret_cast<const char*>(&PortProbe::EmbeddedLink(state.port));
        const auto* at = static_cast<const char*>(lock);
        if (at < begin || at >= begin + sizeof(TmcLink)) {
            return;
        }
        if (KeGetCurrentThread() == state.stopper.load() && !state.port->LinkStarted()) {
            WaitForTheHold(state);
            return;
        }
        if (host::SymbolName(caller).rfind("TmcLink::GetTransmitBuffer(", 0) != 0) {
            return;
        }
        if (state.port->LinkStarted() || state.taken.exchange(true)) {
            return;
        }
        {
            std::lock_guard guard(state.mutex);
            state.changed.notify_all();
        }
        KeSetEvent(&state.held, IO_NO_INCREMENT, FALSE);
        if (host::GetScheduling() == host::Scheduling::Serial) {
            for (int round = 0; round < kSerialRounds && PortProbe::EmbeddedLink(state.port).CanTransmit(); round++) {
                host::PreemptAt(&PortProbe::PortLock(state.port), KeGetCurrentThread());
                host::Yield();
            }
            state.stoppedWhileHeld = !PortProbe::EmbeddedLink(state.port).CanTransmit();
            return;
        }
        std::unique_lock guard(state.mutex);
        state.changed.wait(guard, [&] { return state.released; });
    }

    // The stop's side: it goes on once the DPC holds its grant (or, in
    // vain, after a bound, and the test says what was missed).
    static void WaitForTheHold(State& state)
    {
        if (host::GetScheduling() == host::Scheduling::Serial) {
            for (int round = 0; round < kSerialRounds && !state.taken.load(); round++) {
                host::Yield();
            }
            return;
        }
        std::unique_lock guard(state.mutex);
        state.changed.wait_for(guard, std::chrono::seconds(10), [&] { return state.taken.load(); });
    }

    std::shared_ptr<State> mState;
};

class UnplugDuringTransmitTest : public OpenPortTest {
protected:
    void SetUp() override
    {
        mPlacement = host::GetDpcPlacement();
        // On the worker's own thread the held DPC would keep the stop from joining it.
        host::SetDpcPlacement(host::DpcPlacement::Other);
        OpenPortTest::SetUp();
    }
    void TearDown() override
    {
        OpenPortTest::TearDown();
        host::SetDpcPlacement(mPlacement);
    }

    host::DpcPlacement mPlacement = host::DpcPlacement::Seeded;
};

TEST_F(UnplugDuringTransmitTest, StagingOutlivesTheStopUntilTheDpcHasCommitted)
{
    SerialPort* port = Port();
    const usbsim::PluggedDevice plugged = mPlugged.front();
    plugged.port->HoldCompletions(usbsim::kTmcBulkOut, true);
    // A full staging buffer goes out and sticks on the bus; the rest waits in the ring.
    auto write = StartWrite(std::string(3000, 'A'));
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    ASSERT_GT(PortProbe::Open(port)->TxRing().Count(), 0u);
    WaitUntil([&] { return plugged.port->HeldCount() != 0; });  // the worker is in its transfer

    GrantHold hold(port);
    // The PnP manager learns of the removal while the bus still holds the transfer.
    PKTHREAD remover = host::StartThread(host::ThreadKind::User, "remover", [&] {
        hold.StopsOnThisThread();
        host::Unplug(plugged.pdo);
    });
    const bool held = hold.WaitHeld();
    EXPECT_TRUE(held) << "the transmit-done DPC was granted staging after the port stopped";

    // The stop runs on to where it lets the staging buffer go; the held DPC
    // keeps the port lock, so it goes no further. With real threads the
    // clock stands still while the DPC is held: wait in real time. The
    // serial hold ends itself there.
    if (host::GetScheduling() == host::Scheduling::Serial) {
        host::JoinThread(remover);
        EXPECT_TRUE(hold.StoppedWhileHeld()) << "the link stopped";
    } else {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held && port->Link()->CanTransmit() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(port->Link()->CanTransmit()) << "the link stopped";
        hold.Release();  // the DPC copies its byte and commits
        host::JoinThread(remover);
    }
    EXPECT_EQ(host::PoolUsageOf(host::PoolTag("txBu")).blocks, 0u) << "the staging buffer went with the commit";
    Unplug(plugged);  // the bus's side; the handle still holds the stack
}

}  // namespace
}  // namespace porttest
