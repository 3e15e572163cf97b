// The same seed gives the same run: the wire, the virtual times and the
// event log of a query, a large read and an aborted answer through the link
// come out identical, run after run.
#include "tests/host/sched/serial_mode.h"
#include "tests/support/link_demo.h"
#include "usbsim/faults.h"

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace schedtest {
namespace {

constexpr int kRuns = 20;

// What a run leaves behind, as text so that a difference shows where it is.
struct RunRecord {
    std::vector<std::string> wire;    // one line per URB event, times from the run's start
    std::vector<std::string> events;  // one line per event-log entry
    int64_t elapsed = 0;              // virtual time of the whole run
    uint64_t steps = 0;               // switch points passed
    bool passed = false;              // the scenario's own verdict
};

uint64_t Fnv(const std::vector<uint8_t>& data)
{
    uint64_t hash = 1469598103934665603ULL;
    for (uint8_t byte : data) {
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    return hash;
}

std::string WireLine(const usbsim::UrbEvent& event, int64_t start)
{
    char line[192];
    snprintf(line, sizeof line,
             "%+" PRId64 " %s #%" PRIu64 " fn %04x ep %02x len %u data %zu/%016" PRIx64 " status %08x/%08x",
             event.time - start, event.stage == usbsim::UrbStage::Submitted ? "S" : "C", event.id, event.function,
             event.endpoint, event.length, event.data.size(), Fnv(event.data), unsigned(event.irpStatus),
             unsigned(event.urbStatus));
    return line;
}

std::string EventLine(const host::EventLogEntry& entry, int64_t start)
{
    std::string line = std::to_string(entry.time - start) + " " + std::to_string(entry.errorCode);
    for (const std::u16string& text : entry.strings) {
        line += " '" + std::string(text.begin(), text.end()) + "'";
    }
    return line;
}

using Scenario = std::function<bool(testsupport::LinkDemo&)>;

RunRecord RunOnce(uint64_t seed, const Scenario& scenario)
{
    host::SetSeed(seed);
    host::ResetRegistry();
    host::ClearEventLog();
    usbsim::SetTraceDefaults({usbsim::TraceCapture::Full, {}});
    RunRecord record;
    const int64_t start = host::Now();
    {
        testsupport::LinkDemo demo;
        record.passed = demo.Ready() && demo.Open() == STATUS_SUCCESS && scenario(demo);
        demo.StopLink();
        for (const usbsim::UrbEvent& event : demo.bus->Trace().Events()) {
            record.wire.push_back(WireLine(event, start));
        }
    }
    for (const host::EventLogEntry& entry : host::EventLogEntries()) {
        record.events.push_back(EventLine(entry, start));
    }
    record.elapsed = host::Now() - start;
    record.steps = host::ScheduleSteps();
    return record;
}

bool Query(testsupport::LinkDemo& demo)
{
    return demo.Query("*IDN?\n") == "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n";
}

bool LargeRead(testsupport::LinkDemo& demo)
{
    constexpr size_t kBlockBytes = 256 * 1024;
    std::string answer;
    return demo.QueryBlock("DATA:BLOC? " + std::to_string(kBlockBytes) + "\n", &answer) && answer.size() > kBlockBytes;
}

// The answer request of a query is dropped, so its answer never ends; the
// service request that follows makes the link abort it and ask again.
bool AbortedAnswer(testsupport::LinkDemo& demo)
{
    if (!demo.Send("*ESE 1;*SRE 32\n") || !testsupport::LinkDemo::WaitFor([&] { return demo.link->CanTransmit(); })) {
        return false;
    }
    demo.device->EditFaults([](usbsim::Faults& f) { f.ignoredAnswerRequests = 1; });
    if (!demo.Send("*IDN?;*OPC\n")) {
        return false;
    }
    std::string answer;
    return demo.Receive(&answer, [](const std::string& got) { return !got.empty() && got.back() == '\n'; }) &&
           demo.Query("*ESE?\n") == "1\n";
}

struct ReplayCase {
    const char* name;
    Scenario scenario;
};

void PrintTo(const ReplayCase& replay, std::ostream* out)
{
    *out << replay.name;
}

class ReplayTest : public testing::TestWithParam<ReplayCase> {};

// Runs the scenario from the seed `runs` times after a warm-up, each run
// compared with the first.
void ExpectReplays(uint64_t seed, const Scenario& scenario, int runs)
{
    RunOnce(seed, scenario);  // starts what the host starts on first use
    const RunRecord first = RunOnce(seed, scenario);
    ASSERT_TRUE(first.passed);
    ASSERT_FALSE(first.wire.empty());
    for (int run = 2; run <= runs; run++) {
        const RunRecord again = RunOnce(seed, scenario);
        SCOPED_TRACE("run " + std::to_string(run));
        EXPECT_TRUE(again.passed);
        EXPECT_EQ(again.steps, first.steps);
        EXPECT_EQ(again.elapsed, first.elapsed);
        EXPECT_EQ(again.events, first.events);
        ASSERT_EQ(again.wire, first.wire);
    }
}

TEST_P(ReplayTest, TheSameSeedGivesTheSameWireTimesAndEventLog)
{
    REQUIRE_SERIAL_MODE();
    ExpectReplays(host::Seed(), GetParam().scenario, kRuns);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ReplayTest,
                         testing::Values(ReplayCase{"Query", Query}, ReplayCase{"LargeRead", LargeRead},
                                         ReplayCase{"AbortedAnswer", AbortedAnswer}),
                         [](const testing::TestParamInfo<ReplayCase>& info) { return info.param.name; });

// Seeds whose runs end with a host thread still runnable (the I/O manager's
// worker between the signal that ends the unload's drain and its next wait):
// the next run from the seed must start from the same idle host all the same.
TEST(ReplaySeeds, ARunLeavingAThreadRunnableDoesNotChangeTheNext)
{
    REQUIRE_SERIAL_MODE();
    const struct {
        uint64_t seed;
        ReplayCase replay;
    } cases[] = {
        {992740137, {"LargeRead", LargeRead}},
        {408968375, {"Query", Query}},
        {461450542, {"Query", Query}},
        {477490050, {"AbortedAnswer", AbortedAnswer}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.replay.name) + " from seed " + std::to_string(c.seed));
        ExpectReplays(c.seed, c.replay.scenario, 2);
    }
}

// Another seed is another interleaving: over a few seeds the schedules
// differ, so the sameness above is the seed's doing.
TEST(ReplaySeeds, DifferentSeedsTakeDifferentSchedules)
{
    REQUIRE_SERIAL_MODE();
    RunOnce(1, Query);
    std::vector<std::vector<std::string>> wires;
    std::vector<uint64_t> steps;
    for (uint64_t seed = 1; seed <= 8; seed++) {
        const RunRecord record = RunOnce(seed, Query);
        ASSERT_TRUE(record.passed) << "seed " << seed;
        wires.push_back(record.wire);
        steps.push_back(record.steps);
    }
    bool differs = false;
    for (size_t i = 1; i < wires.size(); i++) {
        differs = differs || wires[i] != wires[0] || steps[i] != steps[0];
    }
    EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace schedtest
