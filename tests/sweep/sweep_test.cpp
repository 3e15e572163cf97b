// The fault sweep: each scenario an application goes through with the COM
// port (the instrument's start, an open, a query, a large read, a purge, a
// close, the device stopped and started again under a closed or an open
// port, the instrument pulled from an open port, dynamic or static) is
// first run clean to count the kernel services and USB requests it uses;
// then it runs once for each of them with that one call failed: every pool, request packet, MDL, work item,
// thread, registry, naming and event log service the driver calls, and
// every USB request answered with an error, a STALL, no answer at all, or
// the instrument leaving the bus.
// Every run must end with a clean status at the application (a failure it
// can see, or the right bytes), the start's event-log line where the start
// failed, no kernel rule broken, nothing held at unload, and a port that
// answers again (after a re-plug where the instrument did not start or
// left).
//
// The normal build sweeps every point; the sanitizer builds a fixed sample
// (each service and request kind's first points and an even spread of the
// rest), and ZORV_SWEEP=all sweeps everything there too. ZORV_SWEEP_ONLY
// names one point (as printed on a failure) to run alone.
#include "tests/sweep/rig.h"

#include "frame/event_log.h"
#include "host/reg/host_reg.h"
#include "usbsim/scpi_instrument.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

namespace proof {
namespace {

using ::testing::IsEmpty;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr size_t kSamplePerScenario = 48;

// The kernel services the host can fail, each as the platform fails it.
constexpr const char* kServices[] = {
    "ExAllocatePoolWithTag",
    "IoAllocateIrp",
    "IoAllocateMdl",
    "IoAllocateWorkItem",
    "PsCreateSystemThread",
    "ObReferenceObjectByHandle",
    "IoOpenDeviceRegistryKey",
    "RtlQueryRegistryValues",
    "RtlWriteRegistryValue",
    "ZwSetValueKey",
    "RtlDeleteRegistryValue",
    "IoGetDeviceProperty",
    "IoCreateDevice",
    "IoAttachDeviceToDeviceStack",
    "IoCreateSymbolicLink",
    "IoDeleteSymbolicLink",
    "IoRegisterDeviceInterface",
    "IoSetDeviceInterfaceState",
    "IoAllocateErrorLogEntry",
    "USBD_CreateConfigurationRequestEx",
};

enum class UsbFault { Error, Stall, NoAnswer, Gone };
constexpr UsbFault kUsbFaults[] = {UsbFault::Error, UsbFault::Stall, UsbFault::NoAnswer, UsbFault::Gone};

const char* Name(UsbFault fault)
{
    switch (fault) {
    case UsbFault::Error: return "error";
    case UsbFault::Stall: return "stall";
    case UsbFault::NoAnswer: return "no-answer";
    case UsbFault::Gone: return "gone";
    }
    return "?";
}

usbsim::PlannedOutcome Outcome(UsbFault fault)
{
    usbsim::PlannedOutcome outcome;
    switch (fault) {
    case UsbFault::Error:
        outcome.statuses = usbsim::UrbStatuses{STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING};
        break;
    case UsbFault::Stall: outcome.statuses = usbsim::UrbStatuses{STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID}; break;
    case UsbFault::NoAnswer: outcome.unanswered = true; break;
    case UsbFault::Gone: outcome.vanish = true; break;
    }
    return outcome;
}

// Functions told apart by endpoint. A pipe reset goes over the default
// pipe, so the trace does not name its endpoint: resets count together.
bool IsPipeFunction(USHORT function)
{
    return function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || function == URB_FUNCTION_ABORT_PIPE;
}

// A kind of USB request as the sweep tells them apart: the URB function,
// and the endpoint for the pipe functions.
struct UsbKind {
    USHORT function = 0;
    uint8_t endpoint = 0;
    auto operator<=>(const UsbKind&) const = default;
    usbsim::RequestKind Request() const
    {
        usbsim::RequestKind kind;
        kind.function = function;
        if (IsPipeFunction(function)) {
            kind.endpoint = endpoint;
        }
        return kind;
    }
    std::string Label() const
    {
        char text[32];
        snprintf(text, sizeof text, "urb%04x", function);
        std::string label = text;
        if (IsPipeFunction(function)) {
            snprintf(text, sizeof text, "@%02x", endpoint);
            label += text;
        }
        return label;
    }
};

// One point: the nth call of a service, or the nth request of a kind with
// a fault; no fault at all when neither is set (the counting run).
struct Point {
    const char* service = nullptr;
    std::optional<UsbKind> usb;
    UsbFault fault = UsbFault::Error;
    uint32_t nth = 0;

    bool Armed() const { return service != nullptr || usb.has_value(); }
    std::string Label() const
    {
        if (service != nullptr) {
            return std::string(service) + "#" + std::to_string(nth);
        }
        return usb->Label() + "#" + std::to_string(nth) + ":" + Name(fault);
    }
};

// What a window used: calls per service and requests per kind.
struct Usage {
    std::map<std::string, uint64_t> services;
    std::map<UsbKind, uint64_t> requests;
};

std::map<UsbKind, uint64_t> CountRequests(const std::vector<usbsim::UrbEvent>& events, size_t from)
{
    std::map<UsbKind, uint64_t> counts;
    for (size_t i = from; i < events.size(); i++) {
        const usbsim::UrbEvent& event = events[i];
        if (event.stage == usbsim::UrbStage::Submitted && event.function != 0) {
            counts[{event.function, IsPipeFunction(event.function) ? event.endpoint : uint8_t(0)}]++;
        }
    }
    return counts;
}

// One run of one scenario at one point.
class Session {
public:
    explicit Session(Point point) : mPoint(std::move(point)) {}

    // Arms the point: from here the window's calls are counted.
    void Arm(usbsim::BusPort& port)
    {
        host::ClearFaults();
        mTraceMark = port.Trace().Events().size();
        mEventMark = ErrorLines().size();
        if (mPoint.service != nullptr) {
            host::AddFault({.service = mPoint.service, .nth = mPoint.nth});
        } else if (mPoint.usb) {
            port.PlanOutcome(mPoint.usb->Request(), mPoint.nth, Outcome(mPoint.fault));
        }
        mArmed = &port;
    }
    // Ends the window: what it used, and whether the point was reached.
    void Disarm()
    {
        for (const char* service : kServices) {
            if (const uint64_t calls = host::CallCount(service); calls != 0) {
                mUsage.services[service] = calls;
            }
        }
        mUsage.requests = CountRequests(mArmed->Trace().Events(), mTraceMark);
        host::ClearFaults();
        const bool planLeft = mArmed->ClearPlans() != 0;
        if (mPoint.service != nullptr) {
            mReached = mUsage.services[mPoint.service] >= mPoint.nth;
        } else if (mPoint.usb) {
            mReached = !planLeft;
        }
    }

    void Problem(const std::string& what) { mProblems.push_back(what); }
    void Stuck() { mStuck = true; }
    bool WasStuck() const { return mStuck; }
    // The error lines written since the window began.
    std::vector<std::u16string> NewErrorLines() const
    {
        std::vector<std::u16string> lines = ErrorLines();
        lines.erase(lines.begin(), lines.begin() + std::min(mEventMark, lines.size()));
        return lines;
    }

    const Point& point() const { return mPoint; }
    bool Reached() const { return mReached; }
    const Usage& UsageSeen() const { return mUsage; }
    std::vector<std::string>& Problems() { return mProblems; }

    Rig rig;
    usbsim::ComClient client;
    bool started = false;  // the instrument's start succeeded

private:
    Point mPoint;
    usbsim::BusPort* mArmed = nullptr;
    size_t mTraceMark = 0;
    size_t mEventMark = 0;
    Usage mUsage;
    bool mReached = false;
    bool mStuck = false;
    std::vector<std::string> mProblems;
};

constexpr DWORD kWaitMs = 1000;
constexpr size_t kBlockBytes = 20000;
constexpr LONGLONG kAnswerPauseMs = 100;

void PlugStarted(Session& s)
{
    s.started = s.rig.Plug().arrival == host::Arrival::Started;
    if (!s.started) {
        s.Problem("the instrument did not start before the window");
    }
}

const std::vector<Setting> kStaticPort = {{u"StaticDeviceObject", 1}};

void PlugOpen(Session& s, const std::vector<Setting>& settings)
{
    s.started = s.rig.Plug(settings).arrival == host::Arrival::Started;
    if (!s.started) {
        s.Problem("the instrument did not start before the window");
    }
    if (!OpenPort(s.client) || !s.client.SetTimeouts(usbsim::FirstBytesTimeouts(kWaitMs))) {
        s.Problem("the port did not open before the window");
    }
}

void PlugOpen(Session& s)
{
    PlugOpen(s, {});
}

void PlugOpenStatic(Session& s)
{
    PlugOpen(s, kStaticPort);
}

// A byte string the application got must be the start of what was sent.
void ExpectPrefix(Session& s, const std::string& got, const std::string& whole, const char* what)
{
    if (got.size() > whole.size() || whole.compare(0, got.size(), got) != 0) {
        s.Problem(std::string(what) + " corrupted: " + std::to_string(got.size()) + " bytes not a prefix");
    }
}

// A failed call must say why.
void ExpectReason(Session& s, bool ok, const char* what)
{
    if (!ok && s.client.LastError() == ERROR_SUCCESS) {
        s.Problem(std::string(what) + " failed without a reason");
    }
}

void StartWindow(Session& s)
{
    usbsim::PlugOptions options;
    options.beforeArrival = [&s](usbsim::BusPort& port) { s.Arm(port); };
    const usbsim::PluggedDevice plugged = s.rig.Plug({}, options);
    s.Disarm();
    s.started = plugged.arrival == host::Arrival::Started;
    const std::vector<std::u16string> lines = s.NewErrorLines();
    if (plugged.arrival == host::Arrival::StartFailed) {
        // One line for a failed start; two for a COM name that cannot be
        // linked; none when the entry cannot be had, and none for the
        // link's device key that cannot be opened.
        const std::string_view service = s.point().service != nullptr ? s.point().service : "";
        const size_t expected = service == "IoCreateSymbolicLink" ? 2 : (service == "IoAllocateErrorLogEntry" ? 0 : 1);
        const bool keyUnopened = service == "IoOpenDeviceRegistryKey" && lines.empty();
        if (lines.size() != expected && !keyUnopened) {
            std::string text;
            for (const std::u16string& line : lines) {
                text += " \"" + std::string(line.begin(), line.end()) + "\"";
            }
            s.Problem("a failed start wrote " + std::to_string(lines.size()) + " event-log lines:" + text);
        }
    }
    if (s.started && !lines.empty()) {
        s.Problem("a start that succeeded wrote an event-log line");
    }
}

void OpenWindow(Session& s)
{
    s.Arm(*s.rig.Plugged().port);
    const bool opened = OpenPort(s.client);
    s.Disarm();
    if (!opened && s.client.LastError() == ERROR_SUCCESS) {
        s.Problem("the open failed without a reason");
    }
    if (s.NewErrorLines().size() > 1) {
        s.Problem("a failed open wrote more than one event-log line");
    }
}

void QueryWindow(Session& s)
{
    s.Arm(*s.rig.Plugged().port);
    const bool written = s.client.Write("*IDN?\n");
    const std::string answer = s.client.ReadLine();
    s.Disarm();
    ExpectReason(s, written, "the query's write");
    ExpectPrefix(s, answer, kIdentity, "the answer");
}

void LargeReadWindow(Session& s)
{
    const std::string header = "#5" + std::to_string(kBlockBytes);
    const std::vector<uint8_t> pattern = usbsim::scpi::BlockPattern(s.rig.Device().Config().seed, kBlockBytes);
    const std::string whole = header + std::string(pattern.begin(), pattern.end()) + "\n";
    s.Arm(*s.rig.Plugged().port);
    const bool written = s.client.Write("DATA:BLOC? " + std::to_string(kBlockBytes) + "\n");
    std::string answer;
    while (answer.size() < whole.size()) {
        const std::string more = s.client.ReadSome(whole.size() - answer.size());
        if (more.empty()) {
            break;
        }
        answer += more;
    }
    s.Disarm();
    ExpectReason(s, written, "the block query's write");
    ExpectPrefix(s, answer, whole, "the block");
}

void PurgeWindow(Session& s)
{
    // An answer waits in the port (the instrument answers well within
    // the pause).
    if (!s.client.Write("*IDN?\n")) {
        s.Problem("the query before the window failed");
    }
    LARGE_INTEGER pause{.QuadPart = -10000LL * kAnswerPauseMs};
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    s.Arm(*s.rig.Plugged().port);
    const bool purged = PurgeComm(s.client.Handle(), PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    const DWORD error = purged ? ERROR_SUCCESS : GetLastError();
    const std::string after = s.client.ReadSome(64);
    s.Disarm();
    if (!purged && error == ERROR_SUCCESS) {
        s.Problem("the purge failed without a reason");
    }
    ExpectPrefix(s, after, purged ? "" : kIdentity, "what a purge left");
}

void CloseWindow(Session& s)
{
    if (!Identifies(s.client)) {
        s.Problem("no answer before the window");
    }
    s.Arm(*s.rig.Plugged().port);
    s.client.Close();
    s.Disarm();
}

// The PnP manager stops the device and starts it again, with the port
// closed or held open (a restart that fails then removes the device under
// the open handle).
void StopWindow(Session& s)
{
    const PDEVICE_OBJECT pdo = s.rig.Plugged().pdo;
    s.Arm(*s.rig.Plugged().port);
    const host::PnpResult result = host::Rebalance(pdo);
    s.Disarm();
    s.started = result.outcome == host::PnpOutcome::Done;
    if (!s.started && result.outcome != host::PnpOutcome::StartFailed) {
        s.Problem("the rebalance ended " + std::to_string(int(result.outcome)));
    }
}

// The instrument is pulled with the port open.
void UnplugWindow(Session& s)
{
    s.Arm(*s.rig.Plugged().port);
    s.rig.Unplug();
    s.Disarm();
    s.started = false;
}

// The instrument is pulled from a static port held open, and comes back to
// it after the window (its start is the start scenario's).
void UnplugStaticWindow(Session& s)
{
    s.Arm(*s.rig.Plugged().port);
    s.rig.Unplug();
    s.Disarm();
    s.started = s.rig.Plug(kStaticPort).arrival == host::Arrival::Started;
    if (!s.started) {
        s.Problem("the instrument did not start again under the held port");
    }
}

struct Scenario {
    const char* name;
    void (*prepare)(Session&);
    void (*window)(Session&);
};

const Scenario kScenarios[] = {
    {"start", nullptr, StartWindow},
    {"open", PlugStarted, OpenWindow},
    {"query", PlugOpen, QueryWindow},
    {"large-read", PlugOpen, LargeReadWindow},
    {"purge", PlugOpen, PurgeWindow},
    {"close", PlugOpen, CloseWindow},
    {"stop", PlugStarted, StopWindow},
    {"stop-open", PlugOpen, StopWindow},
    {"stop-open-static", PlugOpenStatic, StopWindow},
    {"unplug", PlugOpen, UnplugWindow},
    {"unplug-static", PlugOpenStatic, UnplugStaticWindow},
};

// After the window: the port answers again, on the handle still open when
// there is one, else on a new one; an instrument that did not start or left
// is plugged again first.
void ExpectWorkingPort(Session& s)
{
    host::ClearFaults();
    if (s.client.Handle() != INVALID_HANDLE_VALUE && s.started && !s.rig.Gone()) {
        if (!Identifies(s.client)) {
            s.Stuck();
            s.Problem("the open handle no longer answers");
        }
    }
    s.client.Close();
    if (!s.started || s.rig.Gone()) {
        s.rig.Unplug();
        if (s.rig.Plug().arrival != host::Arrival::Started) {
            s.Problem("a re-plugged instrument did not start: " + std::to_string(int(s.rig.Plugged().arrival)) + " " +
                      std::to_string(s.rig.Plugged().status));
            return;
        }
    }
    if (!OpenPort(s.client)) {
        s.Problem("the port does not open again: error " + std::to_string(s.client.LastError()));
    } else if (!Identifies(s.client)) {
        s.Stuck();
        s.Problem("a new handle does not answer");
    }
    s.client.Close();
}

struct RunResult {
    Usage usage;
    bool reached = false;
    bool stuck = false;  // the port stopped answering after the fault
    std::vector<std::string> problems;
};

RunResult RunPoint(const Scenario& scenario, const Point& point)
{
    Session s(point);
    if (scenario.prepare != nullptr) {
        scenario.prepare(s);
    }
    scenario.window(s);
    ExpectWorkingPort(s);
    for (std::string& problem : s.rig.Finish()) {
        s.Problem(problem);
    }
    return {s.UsageSeen(), s.Reached(), s.WasStuck(), std::move(s.Problems())};
}

std::vector<Point> PointsOf(const Usage& usage)
{
    std::vector<Point> points;
    for (const char* service : kServices) {
        const auto calls = usage.services.find(service);
        for (uint64_t nth = 1; calls != usage.services.end() && nth <= calls->second; nth++) {
            Point point;
            point.service = service;
            point.nth = uint32_t(nth);
            points.push_back(point);
        }
    }
    for (const auto& [kind, count] : usage.requests) {
        for (uint64_t nth = 1; nth <= count; nth++) {
            for (UsbFault fault : kUsbFaults) {
                // An IN transfer the instrument does not answer is the idle
                // pipe's normal state, not a fault.
                if (fault == UsbFault::NoAnswer && kind.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
                    (kind.endpoint & 0x80) != 0) {
                    continue;
                }
                Point point;
                point.usb = kind;
                point.fault = fault;
                point.nth = uint32_t(nth);
                points.push_back(point);
            }
        }
    }
    return points;
}

// The first point of each service and kind, and an even spread of the
// rest, kSamplePerScenario in all (or every point when there are fewer).
std::vector<Point> Sample(const std::vector<Point>& points)
{
    if (points.size() <= kSamplePerScenario) {
        return points;
    }
    std::vector<Point> sample;
    std::vector<bool> taken(points.size(), false);
    for (size_t i = 0; i < points.size(); i++) {
        if (points[i].nth == 1) {
            taken[i] = true;
        }
    }
    const size_t stride = points.size() / kSamplePerScenario + 1;
    for (size_t i = 0; i < points.size(); i += stride) {
        taken[i] = true;
    }
    for (size_t i = 0; i < points.size(); i++) {
        if (taken[i]) {
            sample.push_back(points[i]);
        }
    }
    return sample;
}

bool WholeSweep()
{
    const char* wanted = std::getenv("ZORV_SWEEP");
    return !kSanitized || (wanted != nullptr && std::strcmp(wanted, "all") == 0);
}

class FaultSweep : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override { host::SetCaptureViolations(true); }
    void TearDown() override { host::SetCaptureViolations(false); }
};

TEST_P(FaultSweep, EveryFailedCallEndsCleanAndThePortWorksAgain)
{
    const Scenario& scenario = GetParam();
    const RunResult clean = RunPoint(scenario, Point());
    ASSERT_THAT(clean.problems, IsEmpty()) << "without a fault";
    const std::vector<Point> all = PointsOf(clean.usage);
    const std::vector<Point> points = WholeSweep() ? all : Sample(all);
    const char* only = std::getenv("ZORV_SWEEP_ONLY");

    size_t swept = 0;
    size_t reached = 0;
    std::vector<std::string> stuck;
    for (const Point& point : points) {
        if (only != nullptr && point.Label() != only) {
            continue;
        }
        const RunResult run = RunPoint(scenario, point);
        swept++;
        reached += run.reached ? 1 : 0;
        if (run.stuck) {
            stuck.push_back(point.Label());
        }
        if (!run.reached && std::getenv("ZORV_SWEEP_UNREACHED") != nullptr) {
            printf("[ unreached] %s at %s\n", scenario.name, point.Label().c_str());
        }
        EXPECT_THAT(run.problems, IsEmpty())
            << scenario.name << " at " << point.Label() << " (ZORV_SWEEP_ONLY=" << point.Label() << " repeats it)";
    }
    size_t services = 0;
    for (const auto& [name, calls] : clean.usage.services) {
        services += calls;
    }
    size_t requests = 0;
    for (const auto& [kind, count] : clean.usage.requests) {
        requests += count;
    }
    printf("[ sweep    ] %s: %zu of %zu points swept (%zu service calls, %zu USB requests x %zu faults), %zu reached\n",
           scenario.name, swept, all.size(), services, requests, std::size(kUsbFaults), reached);
    for (const std::string& label : stuck) {
        printf("[ stuck    ] %s at %s: the port stopped answering after the fault\n", scenario.name, label.c_str());
    }
    EXPECT_GT(swept, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, ::testing::ValuesIn(kScenarios), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        c = c == '-' ? '_' : c;
    }
    return name;
});

}  // namespace
}  // namespace proof
