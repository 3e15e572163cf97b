// The host's own costs, each beside its bare figure where one exists: one
// request packet's round trip to the simulated bus, one DPC hand-over (a
// DPC on another processor sets the event its queuer waits for), one event
// hand-over between two host threads (against a bare futex-free figure:
// a std::condition_variable ping-pong).
#include "tests/support/link_demo.h"

#include "bench_support.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Where the host's threads run in this run (ZORV_CPUS=spread spreads them).
const bool kPlacementNoted = [] {
    const char* cpus = getenv("ZORV_CPUS");
    benchmark::AddCustomContext("host threads", cpus != nullptr && *cpus != '\0' ? cpus : "one");
    return true;
}();

// A GET_DESCRIPTOR request packet to the instrument's PDO, answered inside
// the call: what every USB request of the driver pays at least.
void IrpRoundTrip(benchmark::State& state)
{
    bench::InitializeHost();
    usbsim::PlugOptions plug;
    plug.completion = usbsim::CompletionMode::Inline;
    testsupport::LinkDemo harness({}, {}, plug);
    PDEVICE_OBJECT pdo = harness.plugged.pdo;
    if (pdo == nullptr) {
        state.SkipWithError("no PDO");
        return;
    }
    struct Call {
        static NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context)
        {
            KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    };
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    UCHAR descriptor[18];
    bench::SwitchCounter switches;
    for (auto _ : state) {
        URB urb{};
        UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                     0, 0, descriptor, nullptr, sizeof descriptor, nullptr);
        PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &urb;
        IoSetCompletionRoutine(irp, Call::Completed, &done, TRUE, TRUE, TRUE);
        KeClearEvent(&done);
        IofCallDriver(pdo, irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        IoFreeIrp(irp);
    }
    switches.Report(state);
}
BENCHMARK(IrpRoundTrip)->MeasureProcessCPUTime()->UseRealTime();

// The caller queues a DPC that a DPC thread runs and waits for the event
// it sets: two hand-overs, the DPC thread's and the caller's.
void DpcHandOver(benchmark::State& state)
{
    bench::InitializeHost();
    struct Context {
        KDPC dpc;
        KEVENT done;
    } context;
    KeInitializeEvent(&context.done, SynchronizationEvent, FALSE);
    KeInitializeDpc(
        &context.dpc,
        [](PKDPC, PVOID raw, PVOID, PVOID) { KeSetEvent(&static_cast<Context*>(raw)->done, IO_NO_INCREMENT, FALSE); },
        &context);
    host::SetDpcPlacement(host::DpcPlacement::Other);
    bench::SwitchCounter switches;
    for (auto _ : state) {
        KeInsertQueueDpc(&context.dpc, nullptr, nullptr);
        KeWaitForSingleObject(&context.done, Executive, KernelMode, FALSE, nullptr);
    }
    switches.Report(state);
    host::SetDpcPlacement(host::DpcPlacement::Local);
    KeFlushQueuedDpcs();
}
BENCHMARK(DpcHandOver)->MeasureProcessCPUTime()->UseRealTime();

// Two host threads hand one turn back and forth through two events; an
// iteration is one hand-over.
void EventHandOver(benchmark::State& state)
{
    bench::InitializeHost();
    struct Shared {
        KEVENT ping;
        KEVENT pong;
        std::atomic<bool> stop{false};
    } shared;
    KeInitializeEvent(&shared.ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&shared.pong, SynchronizationEvent, FALSE);
    PKTHREAD partner = host::StartThread(host::ThreadKind::System, "pong", [&shared] {
        for (;;) {
            KeWaitForSingleObject(&shared.ping, Executive, KernelMode, FALSE, nullptr);
            if (shared.stop) {
                return;
            }
            KeSetEvent(&shared.pong, IO_NO_INCREMENT, FALSE);
        }
    });
    bench::SwitchCounter switches;
    for (auto _ : state) {
        KeSetEvent(&shared.ping, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&shared.pong, Executive, KernelMode, FALSE, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * 2);  // hand-overs
    switches.Report(state);
    shared.stop = true;
    KeSetEvent(&shared.ping, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(partner, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(partner);
}
BENCHMARK(EventHandOver)->MeasureProcessCPUTime()->UseRealTime();

// The bare figure beside it: the same ping-pong with a mutex and two
// condition variables between two plain threads.
void BareEventHandOver(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;  // 0: the benchmark's, 1: the partner's, 2: stop
    std::thread partner([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return turn != 0; });
            if (turn == 2) {
                return;
            }
            turn = 0;
            changed.notify_all();
        }
    });
    bench::SwitchCounter switches;
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        turn = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return turn == 0; });
    }
    state.SetItemsProcessed(state.iterations() * 2);
    switches.Report(state);
    {
        std::lock_guard lock(mutex);
        turn = 2;
    }
    changed.notify_all();
    partner.join();
}
BENCHMARK(BareEventHandOver)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

namespace {

// The floor of a block's copy: one memcpy of the block's size.
void BareMemcpy(benchmark::State& state)
{
    const size_t bytes = size_t(state.range(0)) << 20;
    std::vector<char> from(bytes, 'x');
    std::vector<char> to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BareMemcpy)->Arg(1)->Arg(10)->ArgName("MiB")->Unit(benchmark::kMicrosecond);

}  // namespace
