// The same cases as link_bench.cpp through the COM port: the product's
// driver on the simulated bus, an application writing commands with
// WriteFile and reading answers with ReadFile under serial time-outs.
#include "usbsim/com_client.h"
#include "usbsim/demo_instrument.h"
#include "usbsim/tmc_device.h"
#include "usbsim/usbsim.h"

#include "bench_support.h"

// The driver's own entry point, linked into this program and handed to the host as an ordinary
// function.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace {

constexpr DWORD kReadLimitMs = 100000;

// The driver loaded, the instrument plugged, its COM port open.
class PortBench {
public:
    explicit PortBench(ULONG readBuffer)
    {
        host::ResetRegistry();
        if (host::LoadDriver({u"zorvport", DriverEntry, {usbsim::kDemoInstrumentId}}, &mDriver) != STATUS_SUCCESS) {
            mDriver = nullptr;
            return;
        }
        host::PresetHardwareDword(usbsim::kDemoInstrumentInstance, u"ReadBufferSize", readBuffer);
        mBus = std::make_unique<usbsim::UsbBus>();
        mPlugged = mBus->Plug(std::make_shared<usbsim::TmcDevice>(usbsim::TmcDeviceConfig{}));
        const std::vector<std::u16string> names = usbsim::SerialCommNames();
        ready =
            !names.empty() && port.Open(names.front()) && port.SetTimeouts(usbsim::FirstBytesTimeouts(kReadLimitMs));
    }
    ~PortBench()
    {
        port.Close();
        if (mBus != nullptr) {
            mBus->Unplug(mPlugged);
            mBus.reset();
        }
        if (mDriver != nullptr) {
            host::UnloadDriver(mDriver);
        }
    }

    bool ready = false;
    usbsim::ComClient port;

private:
    PDRIVER_OBJECT mDriver = nullptr;
    std::unique_ptr<usbsim::UsbBus> mBus;
    usbsim::PluggedDevice mPlugged;
};

void PortShortQuery(benchmark::State& state)
{
    bench::InitializeHost();
    PortBench bench(1024);
    if (!bench.ready) {
        state.SkipWithError("port did not open");
        return;
    }
    // Started after the set-up, so the switches of loading, plugging and opening stay out of the
    // figure.
    bench::SwitchCounter switches;
    for (auto _ : state) {
        if (!bench.port.Write("*STB?\n") || bench.port.ReadLine().empty()) {
            state.SkipWithError("no answer");
            return;
        }
    }
    switches.Report(state);
}
BENCHMARK(PortShortQuery)->MeasureProcessCPUTime()->UseRealTime();

void PortBlockAnswer(benchmark::State& state)
{
    bench::InitializeHost();
    // The argument counts MiB: 10 << 20 gives 10485760 bytes.
    const size_t blockBytes = size_t(state.range(0)) << 20;
    const ULONG readBuffer = static_cast<ULONG>(state.range(1));
    PortBench bench(readBuffer);
    if (!bench.ready) {
        state.SkipWithError("port did not open");
        return;
    }
    const std::string query = "DATA:BLOC? " + std::to_string(blockBytes) + "\n";
    bench::SwitchCounter switches;
    for (auto _ : state) {
        std::string answer;
        if (!bench.port.Write(query) || !bench.port.ReadBlock(&answer)) {
            state.SkipWithError("no complete block");
            return;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blockBytes));
    // Each part carries a 12-byte header inside the read buffer, so 1 MiB with 1024-byte buffers
    // counts as 1048576 / 1012, about 1036 parts. The quotient is not rounded up to whole parts.
    switches.Report(state, double(blockBytes) / double(readBuffer - 12));
}
BENCHMARK(PortBlockAnswer)
    ->ArgsProduct({{1, 10}, {1024, 4096, 128000}})
    ->ArgNames({"MiB", "readBuffer"})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
