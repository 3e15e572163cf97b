// The main() of every test binary: starts the kernel host on the virtual
// clock with the seed from ZORV_SEED (else a fresh one) and the tick length
// from ZORV_TICK_100NS (else 1 ms), on the real clock with ZORV_CLOCK=real
// (tests of a real device's bus, whose event thread waits outside the host),
// restarts the seed's generator and clears
// fault plans before each test, and prints the seed when a test fails.
#include "host/core/host.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

constexpr ULONG kDefaultTick100ns = 10000;

uint64_t EnvNumber(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (*end != '\0') {
        std::fprintf(stderr, "%s=%s is not a number\n", name, text);
        std::exit(2);
    }
    return value;
}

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
    options.seed = EnvNumber("ZORV_SEED", std::random_device{}());
    const uint64_t tick = EnvNumber("ZORV_TICK_100NS", kDefaultTick100ns);
    if (tick == 0 || tick > UINT32_MAX) {
        std::fprintf(stderr, "ZORV_TICK_100NS must be between 1 and %u\n", UINT32_MAX);
        return 2;
    }
    options.tick100ns = ULONG(tick);
    host::Initialize(options);

    testing::UnitTest::GetInstance()->listeners().Append(new SeedListener(options.seed));
    return RUN_ALL_TESTS();
}
