// The real bus (libusb) on the virtual instrument under umockdev, each
// figure beside its floor from the same run:
//   RealBusQuery  vs BareLibusbQuery   a short query through the COM port, the
//                                      driver and the bus, against a bare
//                                      libusb loop making the same USBTMC
//                                      exchange with the same virtual device
//   RealBusBlock                       a 10 MiB block, with the fewest bulk-IN
//                                      transfers in flight during it
//   RealBusIdle                        libusb's event thread while the port is
//                                      open and idle, on the readiness FIFO and
//                                      on umockdev's always-ready node
// A binary of its own: umockdev's preload library must come first in the
// process and wraps every file call (it would weigh on every other
// benchmark), and the bus needs the host's real clock where the other
// benchmarks run on the virtual one (the clock is chosen once per process).
#include "host/core/host.h"
#include "host/reg/host_reg.h"
#include "tmc/tmc_messages.h"
#include "usbreal/real_bus.h"
#include "usbreal/testbed/virtual_usb.h"
#include "usbsim/com_client.h"
#include "usbsim/main_job.h"
#include "usbsim/tmc_device.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

using usbreal::testbed::NodeReadiness;

constexpr unsigned kArrivalWaitMs = 10000;
constexpr DWORD kReadLimitMs = 100000;
constexpr unsigned kBareTimeoutMs = 5000;
constexpr std::chrono::seconds kIdleWindow{3};
constexpr char16_t kInstance[] = u"USB\\VID_5A56&PID_0488\\ZS000001";
constexpr int kTmcInterface = 0;
constexpr char kQuery[] = "*STB?\n";

void InitializeHost()
{
    static bool done = [] {
        host::HostOptions options;
        options.clock = host::ClockMode::Real;
        host::Initialize(options);
        host::SetDpcPlacement(host::DpcPlacement::Local);
        return true;
    }();
    (void)done;
}

// CPU time of this process's thread of that name (as /proc shows it), in
// nanoseconds; -1 when there is none.
int64_t ThreadCpuNs(const std::string& name)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    int64_t found = -1;
    while (const dirent* entry = readdir(tasks)) {
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != name) {
            continue;
        }
        int64_t onCpu = 0;
        if (std::ifstream(dir + "/schedstat") >> onCpu) {
            found = onCpu;
        }
        break;
    }
    closedir(tasks);
    return found;
}

int64_t ProcessCpuNs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ns = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_usec) * 1000; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// The virtual instrument plugged into umockdev's test bed.
class VirtualInstrument {
public:
    explicit VirtualInstrument(NodeReadiness readiness = NodeReadiness::Fifo)
    {
        instrument = std::make_shared<usbsim::TmcDevice>(usbsim::TmcDeviceConfig{});
        plugged = mUsb.Plug(instrument, readiness);
    }

    std::shared_ptr<usbsim::TmcDevice> instrument;
    usbreal::testbed::VirtualDevice plugged;

private:
    usbreal::testbed::VirtualUsb mUsb;
};

// The product's driver on the real bus above the instrument, its COM port open.
class DriverRig {
public:
    DriverRig(ULONG readBufferSize, ULONG readBufferCount, NodeReadiness readiness = NodeReadiness::Fifo)
        : mDevice(readiness)
    {
        host::ResetRegistry();
        if (!NT_SUCCESS(host::LoadDriver(usbsim::ProductDriverImage(), &mDriver))) {
            mDriver = nullptr;
            return;
        }
        host::PresetHardwareDword(kInstance, u"ReadBufferSize", readBufferSize);
        host::PresetHardwareDword(kInstance, u"ReadBufferCount", readBufferCount);
        mBus = std::make_unique<usbreal::RealUsbBus>();
        if (!mBus->WaitForDevices(1, kArrivalWaitMs) || mBus->Devices().empty()) {
            return;
        }
        realPort = mBus->Devices().front().port;
        const std::vector<std::u16string> names = usbsim::SerialCommNames();
        ready =
            !names.empty() && port.Open(names.front()) && port.SetTimeouts(usbsim::FirstBytesTimeouts(kReadLimitMs));
    }
    ~DriverRig()
    {
        port.Close();
        realPort.reset();
        mBus.reset();
        if (mDriver != nullptr) {
            host::UnloadDriver(mDriver);
        }
    }
    uint8_t BulkIn() const { return mDevice.instrument->BulkInEndpoint(); }

    bool ready = false;
    usbsim::ComClient port;
    std::shared_ptr<usbreal::RealPort> realPort;

private:
    VirtualInstrument mDevice;
    PDRIVER_OBJECT mDriver = nullptr;
    std::unique_ptr<usbreal::RealUsbBus> mBus;
};

// The same instrument reached with libusb alone: its interface claimed, one
// thread submitting the transfers and handling libusb's events.
class BareLibusb {
public:
    BareLibusb()
    {
        if (libusb_init(&mContext) != LIBUSB_SUCCESS) {
            mContext = nullptr;
            return;
        }
        const usbsim::TmcDeviceConfig& config = mDevice.instrument->Config();
        mHandle = libusb_open_device_with_vid_pid(mContext, config.vendorId, config.productId);
        if (mHandle == nullptr) {
            return;
        }
        libusb_set_auto_detach_kernel_driver(mHandle, 1);
        ready = libusb_claim_interface(mHandle, kTmcInterface) == LIBUSB_SUCCESS;
    }
    ~BareLibusb()
    {
        if (mHandle != nullptr) {
            libusb_release_interface(mHandle, kTmcInterface);
            libusb_close(mHandle);
        }
        for (libusb_transfer* transfer : mTransfers) {
            libusb_free_transfer(transfer);
        }
        if (mContext != nullptr) {
            libusb_exit(mContext);
        }
    }

    // The exchange the link makes for a query: the command, the request for
    // its answer, one bulk-IN transfer of readBufferSize bytes. All three are
    // submitted at once (the read first, as the link keeps reads in flight)
    // and this thread handles libusb's events until they have come back.
    bool Query(const std::string& command, ULONG readBufferSize, std::string* answer)
    {
        TmcOutMessage message;
        ULONG payload = 0;
        const ULONG commandLength = BuildDevDepMsgOut(
            message, AdvanceTag(mTag), reinterpret_cast<const UCHAR*>(command.data()), ULONG(command.size()), &payload);
        TmcBulkOutHeader request;
        const UCHAR requestTag = AdvanceTag(mTag);
        const ULONG requestLength = BuildRequestDevDepMsgIn(request, requestTag, readBufferSize - TmcHeaderSize);
        mIn.resize(readBufferSize);
        const usbsim::TmcDevice& instrument = *mDevice.instrument;
        Exchange exchange;
        libusb_fill_bulk_transfer(mTransfers[0], mHandle, instrument.BulkInEndpoint(), mIn.data(), int(readBufferSize),
                                  Done, &exchange, kBareTimeoutMs);
        libusb_fill_bulk_transfer(mTransfers[1], mHandle, instrument.BulkOutEndpoint(),
                                  reinterpret_cast<UCHAR*>(&message), int(commandLength), Done, &exchange,
                                  kBareTimeoutMs);
        libusb_fill_bulk_transfer(mTransfers[2], mHandle, instrument.BulkOutEndpoint(),
                                  reinterpret_cast<UCHAR*>(&request), int(requestLength), Done, &exchange,
                                  kBareTimeoutMs);
        for (libusb_transfer* transfer : mTransfers) {
            if (libusb_submit_transfer(transfer) != LIBUSB_SUCCESS) {
                return false;
            }
            exchange.submitted++;
        }
        while (!exchange.allDone) {
            libusb_handle_events_completed(mContext, &exchange.allDone);
        }
        TmcAnswerPart part{};
        if (exchange.failed || !NT_SUCCESS(ParseDevDepMsgIn(mIn.data(), ULONG(mTransfers[0]->actual_length), &part)) ||
            mIn[1] != requestTag) {
            return false;
        }
        answer->assign(reinterpret_cast<const char*>(mIn.data() + TmcHeaderSize), part.payloadLength);
        return part.endOfMessage;
    }

    bool ready = false;

private:
    struct Exchange {
        int submitted = 0;
        int done = 0;
        int allDone = 0;
        bool failed = false;
    };
    static void LIBUSB_CALL Done(libusb_transfer* transfer)
    {
        Exchange& exchange = *static_cast<Exchange*>(transfer->user_data);
        exchange.failed |= transfer->status != LIBUSB_TRANSFER_COMPLETED;
        exchange.allDone = ++exchange.done == exchange.submitted;
    }

    VirtualInstrument mDevice;
    libusb_context* mContext = nullptr;
    libusb_device_handle* mHandle = nullptr;
    UCHAR mTag = 0;
    libusb_transfer* mTransfers[3] = {libusb_alloc_transfer(0), libusb_alloc_transfer(0), libusb_alloc_transfer(0)};
    std::vector<UCHAR> mIn;
};

bool SkipWithoutUmockdev(benchmark::State& state)
{
    if (usbreal::testbed::VirtualUsb::Available()) {
        return false;
    }
    state.SkipWithError("needs LD_PRELOAD=libumockdev-preload.so.0");
    return true;
}

void RealBusQuery(benchmark::State& state)
{
    InitializeHost();
    if (SkipWithoutUmockdev(state)) {
        return;
    }
    DriverRig rig(1024, 3);
    if (!rig.ready) {
        state.SkipWithError("port did not open");
        return;
    }
    for (auto _ : state) {
        if (!rig.port.Write(kQuery) || rig.port.ReadLine().empty()) {
            state.SkipWithError("no answer");
            return;
        }
    }
}
BENCHMARK(RealBusQuery)->MeasureProcessCPUTime()->UseRealTime()->MinTime(2.0);

void BareLibusbQuery(benchmark::State& state)
{
    InitializeHost();
    if (SkipWithoutUmockdev(state)) {
        return;
    }
    BareLibusb bare;
    if (!bare.ready) {
        state.SkipWithError("the device did not open");
        return;
    }
    std::string answer;
    for (auto _ : state) {
        if (!bare.Query(kQuery, 1024, &answer) || answer.empty()) {
            state.SkipWithError("no answer");
            return;
        }
    }
}
BENCHMARK(BareLibusbQuery)->MeasureProcessCPUTime()->UseRealTime()->MinTime(2.0);

// A 10 MiB block. min_in_flight is the fewest bulk-IN transfers left in
// flight as one of them was called back, from the answer's first bytes at
// the application to its last; start_min_in_flight the same from the
// command's write to those first bytes (the command's own sequence).
void RealBusBlock(benchmark::State& state)
{
    InitializeHost();
    if (SkipWithoutUmockdev(state)) {
        return;
    }
    constexpr size_t kBlockBytes = size_t(10) << 20;
    constexpr size_t kReadChunk = 65536;
    const std::string digits = std::to_string(kBlockBytes);
    const size_t answerBytes = 2 + digits.size() + kBlockBytes + 1;  // #<n><digits>, the block, its newline
    DriverRig rig(ULONG(state.range(0)), ULONG(state.range(1)));
    if (!rig.ready) {
        state.SkipWithError("port did not open");
        return;
    }
    const std::string query = "DATA:BLOC? " + digits + "\n";
    size_t lowest = SIZE_MAX;
    size_t lowestAtStart = SIZE_MAX;
    size_t peak = 0;
    for (auto _ : state) {
        rig.realPort->TakeLowInFlight(rig.BulkIn());
        rig.realPort->TakePeakInFlight(rig.BulkIn());
        if (!rig.port.Write(query)) {
            state.SkipWithError("write failed");
            return;
        }
        size_t got = rig.port.ReadSome(kReadChunk).size();
        lowestAtStart = std::min(lowestAtStart, rig.realPort->TakeLowInFlight(rig.BulkIn()));
        while (got > 0 && got < answerBytes) {
            const size_t part = rig.port.ReadSome(kReadChunk).size();
            if (part == 0) {
                break;
            }
            got += part;
        }
        lowest = std::min(lowest, rig.realPort->TakeLowInFlight(rig.BulkIn()));
        peak = std::max(peak, rig.realPort->TakePeakInFlight(rig.BulkIn()));
        if (got != answerBytes) {
            state.SkipWithError("no complete block");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBlockBytes));
    state.counters["min_in_flight"] = double(lowest);
    state.counters["start_min_in_flight"] = double(lowestAtStart);
    state.counters["peak_in_flight"] = double(peak);
}
BENCHMARK(RealBusBlock)
    ->ArgsProduct({{4096, 128000}, {3, 4, 5, 6, 10}})
    ->ArgNames({"readBuffer", "readCount"})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The port open and idle (its reads in flight, the device NAKing them):
// event_thread_cpu_pct is libusb's event thread, process_cpu_pct the whole
// process (the host's threads, umockdev's, the virtual device's).
void RealBusIdle(benchmark::State& state)
{
    InitializeHost();
    if (SkipWithoutUmockdev(state)) {
        return;
    }
    const NodeReadiness readiness = state.range(0) == 0 ? NodeReadiness::Fifo : NodeReadiness::AlwaysReady;
    DriverRig rig(1024, 3, readiness);
    if (!rig.ready || !rig.port.Write(kQuery) || rig.port.ReadLine().empty()) {
        state.SkipWithError("port did not answer");
        return;
    }
    double thread = 0;
    double process = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int64_t threadStart = ThreadCpuNs("libusb events");
        const int64_t processStart = ProcessCpuNs();
        std::this_thread::sleep_for(kIdleWindow);
        const double elapsed = double(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
        const int64_t threadEnd = ThreadCpuNs("libusb events");
        if (threadStart < 0 || threadEnd < 0) {
            state.SkipWithError("no libusb event thread");
            return;
        }
        thread = 100.0 * double(threadEnd - threadStart) / elapsed;
        process = 100.0 * double(ProcessCpuNs() - processStart) / elapsed;
    }
    state.counters["event_thread_cpu_pct"] = thread;
    state.counters["process_cpu_pct"] = process;
}
BENCHMARK(RealBusIdle)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("alwaysReadyNode")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
