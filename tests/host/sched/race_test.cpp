// A race planted in a small test driver is found by exploring seeds, and its
// seed then replays it every time.
#include "tests/host/sched/serial_mode.h"

#include <cstdio>

namespace schedtest {
namespace {

// The planted race: the driver's status word is written from its DPC and
// from its thread without a lock. The thread reads the word, passes host
// calls that take a lock of its own (which guards nothing the DPC touches),
// and writes the word back with its bit; a DPC that runs in between loses
// its bit. Only that interleaving is wrong: the DPC running before the read
// or after the write is fine.
class RacyDriver {
public:
    static constexpr ULONG kFromDpc = 1;
    static constexpr ULONG kFromThread = 2;
    // Lock round trips before the read: switch points at which the DPC
    // running early does no harm.
    static constexpr unsigned kLead = 8;

    RacyDriver()
    {
        KeInitializeDpc(&mDpc, Dpc, this);
        KeInitializeSpinLock(&mOwnLock);
    }

    void Work()
    {
        KeInsertQueueDpc(&mDpc, nullptr, nullptr);
        for (unsigned i = 0; i < kLead; i++) {
            RoundTrip();
        }
        const ULONG seen = mStatus;
        RoundTrip();
        mStatus = seen | kFromThread;
    }

    ULONG Status() const { return mStatus; }

private:
    void RoundTrip()
    {
        const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&mOwnLock);
        KeReleaseSpinLock(&mOwnLock, irql);
    }
    static void Dpc(PKDPC, PVOID context, PVOID, PVOID) { static_cast<RacyDriver*>(context)->mStatus |= kFromDpc; }

    KDPC mDpc;
    KSPIN_LOCK mOwnLock;
    ULONG mStatus = 0;
};

// One run of the driver; true when neither bit was lost.
bool RunRacyDriver(uint64_t* steps = nullptr)
{
    RacyDriver driver;
    host::RunOnThread("racy driver", [&] { driver.Work(); });
    KeFlushQueuedDpcs();
    if (steps != nullptr) {
        *steps = host::ScheduleSteps();
    }
    return driver.Status() == (RacyDriver::kFromDpc | RacyDriver::kFromThread);
}

constexpr uint64_t kFirstSeed = 1;
constexpr unsigned kSeedBudget = 1000;

host::ScheduleOptions Priorities()
{
    host::ScheduleOptions options;
    options.policy = host::SchedulePolicy::Priorities;
    options.changePoints = 1;
    options.steps = 64;  // about the switch points of one run
    return options;
}

TEST(PlantedRace, PrioritiesFindItAndItsSeedReplaysIt)
{
    REQUIRE_SERIAL_MODE();
    ScheduleSettings restore;
    host::SetDpcPlacement(host::DpcPlacement::Other);  // the DPC runs beside the thread
    host::SetScheduleOptions(Priorities());
    RunRacyDriver();  // starts what the host starts on first use

    const host::Exploration found = host::ExploreSeeds(kFirstSeed, kSeedBudget, [] { return RunRacyDriver(); });
    ASSERT_TRUE(found.failingSeed.has_value()) << "not found within " << kSeedBudget << " seeds";
    std::printf("[ explore  ] priorities: found after %u runs\n", found.runs);

    host::SetSeed(*found.failingSeed);
    uint64_t firstSteps = 0;
    EXPECT_FALSE(RunRacyDriver(&firstSteps));
    for (int run = 2; run <= 20; run++) {
        host::SetSeed(*found.failingSeed);
        uint64_t steps = 0;
        EXPECT_FALSE(RunRacyDriver(&steps)) << "replay " << run;
        EXPECT_EQ(steps, firstSteps) << "replay " << run;
    }
}

// The reason for the priorities: a uniform choice at every switch point
// almost always runs the DPC long before the thread's window.
TEST(PlantedRace, PrioritiesFindItSoonerThanAUniformChoice)
{
    REQUIRE_SERIAL_MODE();
    ScheduleSettings restore;
    host::SetDpcPlacement(host::DpcPlacement::Other);
    RunRacyDriver();

    host::SetScheduleOptions(Priorities());
    const host::Exploration priorities = host::ExploreSeeds(kFirstSeed, kSeedBudget, [] { return RunRacyDriver(); });
    host::SetScheduleOptions(host::ScheduleOptions{});
    const host::Exploration uniform = host::ExploreSeeds(kFirstSeed, kSeedBudget, [] { return RunRacyDriver(); });
    std::printf("[ explore  ] within %u seeds: priorities %s after %u runs, uniform %s after %u runs\n", kSeedBudget,
                priorities.failingSeed ? "found it" : "missed it", priorities.runs,
                uniform.failingSeed ? "found it" : "missed it", uniform.runs);
    ASSERT_TRUE(priorities.failingSeed.has_value());
    EXPECT_TRUE(!uniform.failingSeed.has_value() || uniform.runs > priorities.runs);
}

}  // namespace
}  // namespace schedtest
