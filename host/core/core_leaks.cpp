// The leak registry: each part of the host registers a reporter of what it
// still holds; the report at unload joins the reports that are not empty.
#include "host/sched/sched.h"

namespace host {
namespace {

struct Reporter {
    std::string what;
    std::function<std::string()> report;
    std::function<void()> forget;
};

struct LeakState {
    std::mutex mutex;
    std::vector<Reporter> reporters;
};

LeakState& State()
{
    static auto* state = new LeakState;
    return *state;
}

}  // namespace

void RegisterLeakReporter(const char* what, std::function<std::string()> report, std::function<void()> forget)
{
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    for (Reporter& reporter : state.reporters) {
        if (reporter.what == what) {
            reporter.report = std::move(report);
            reporter.forget = std::move(forget);
            return;
        }
    }
    state.reporters.push_back({what, std::move(report), std::move(forget)});
}

void ForgetLeftNames()
{
    std::vector<Reporter> reporters;
    {
        auto& state = State();
        std::lock_guard<std::mutex> guard(state.mutex);
        reporters = state.reporters;
    }
    for (const Reporter& reporter : reporters) {
        if (reporter.forget) {
            reporter.forget();
        }
    }
}

std::string LeakReport()
{
    std::vector<Reporter> reporters;
    {
        auto& state = State();
        std::lock_guard<std::mutex> guard(state.mutex);
        reporters = state.reporters;
    }
    std::string out;
    for (const Reporter& reporter : reporters) {
        std::string report = reporter.report();
        if (!report.empty()) {
            out += reporter.what + ": " + report + (report.back() == '\n' ? "" : "\n");
        }
    }
    return out;
}

}  // namespace host
