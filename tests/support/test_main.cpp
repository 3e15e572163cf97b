// The main() of every test binary: starts the kernel host on the virtual
// clock with a fresh seed (the host takes ZORV_SEED and ZORV_TICK_100NS
// over it, as every program on the host does), on the real clock with
// ZORV_CLOCK=real (tests of a real device's bus, whose event thread waits
// outside the host), restarts the seed's generator and clears
// fault plans before each test, and prints the seed when a test fails.
#include "host/core/host.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

class SeedListener : public testing::EmptyTestEventListener {
public:
    explicit SeedListener(uint64_t seed) : mSeed(seed) {}

    void OnTestStart(const testing::TestInfo&) override
    {
        host::SetSeed(mSeed);
        host::ClearFaults();
        host::SetCaptureViolations(false);
        host::TakeCapturedViolations();
        mReported = false;
    }

    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (result.failed() && !mReported) {
            mReported = true;
            std::printf("[ seed     ] ZORV_SEED=%" PRIu64 " repeats this run\n", mSeed);
        }
    }

private:
    uint64_t mSeed;
    bool mReported = false;
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    host::HostOptions options;
    const char* clock = std::getenv("ZORV_CLOCK");
    options.clock = clock != nullptr && std::string(clock) == "real" ? host::ClockMode::Real : host::ClockMode::Virtual;
    options.seed = std::random_device{}();  // unless ZORV_SEED names one
    host::Initialize(options);

    testing::UnitTest::GetInstance()->listeners().Append(new SeedListener(host::Seed()));
    return RUN_ALL_TESTS();
}
