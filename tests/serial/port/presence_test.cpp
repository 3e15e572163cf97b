// The COM port while its device comes and goes: a static port held open
// across unplugging and re-plugging, removal and rebalance with a handle
// open, a restart that fails under one, a disable vetoed by an open handle,
// a failed reopen, and the power hooks with and without a handle.
#include "tests/serial/port/port_fixture.h"

#include "host/user/host_user.h"

#include <gmock/gmock.h>

#include <atomic>

namespace porttest {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr ULONG kAll = 0xFFFFFFFF;
const Preset kStatic = Number(u"StaticDeviceObject", 1);

class PresenceTest : public OpenPortTest {
protected:
    PresenceTest() { mPlugInSetUp = false; }

    std::unique_ptr<Transfer> StartWait(ULONG mask)
    {
        EXPECT_TRUE(Control(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask));
        auto wait = std::make_unique<Transfer>(mHandle, false, std::string(), 0);
        return wait;
    }
};

// A wait-on-mask in flight, its ULONG result in value.
struct MaskWait {
    OVERLAPPED overlapped = {};
    ULONG value = 0xFFFFFFFF;
    HANDLE port;
    explicit MaskWait(HANDLE handle) : port(handle)
    {
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        DeviceIoControl(port, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &value, sizeof value, &bytes, &overlapped);
    }
    ~MaskWait() { CloseHandle(overlapped.hEvent); }
    NTSTATUS Wait()
    {
        DWORD bytes = 0;
        GetOverlappedResult(port, &overlapped, &bytes, TRUE);
        return static_cast<NTSTATUS>(overlapped.Internal);
    }
    bool Done() const { return WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0; }
};

TEST_F(PresenceTest, StaticPortHeldOpenAcrossUnplugAndReplug)
{
    PlugAndOpen({kStatic, Number(u"DefaultLineState", 0x30)});
    SerialPort* port = Port();
    ULONG mask = SERIAL_EV_DSR;
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask));
    MaskWait dsr(mHandle);
    ULONG status = 0;
    ASSERT_TRUE(Control(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status));
    EXPECT_EQ(status, 0x33u) << "CTS and DSR on, and changed since nothing was reported";
    SetTimeouts(0, 0, 0);
    auto read = StartRead(100);

    Unplug(mPlugged.front());
    EXPECT_EQ(read->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(dsr.Wait(), STATUS_SUCCESS) << "the lines dropped";
    EXPECT_EQ(dsr.value, ULONG(SERIAL_EV_DSR));
    ASSERT_TRUE(Control(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status));
    EXPECT_EQ(status, 0x03u) << "CTS and DSR went off";
    EXPECT_THAT(SerialCommMap(), IsEmpty());

    mask = SERIAL_EV_CTS | SERIAL_EV_DSR;
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask));
    MaskWait back(mHandle);
    const usbsim::PluggedDevice again = Plug("ZS000001");
    ASSERT_EQ(again.arrival, host::Arrival::Started);
    EXPECT_EQ(FunctionDevice(again.pdo)->mPort, port);
    EXPECT_EQ(back.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(back.value, ULONG(SERIAL_EV_CTS | SERIAL_EV_DSR)) << "the lines of DefaultLineState came back";
    EXPECT_THAT(Identify(), StartsWith("Zorvsim,")) << "the same handle works again";
}

TEST_F(PresenceTest, UnplugRaisesEveryLineEvent)
{
    PlugAndOpen({kStatic});
    ULONG mask = 0x0138;
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask));
    Unplug(mPlugged.front());
    MaskWait wait(mHandle);
    EXPECT_EQ(wait.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(wait.value, 0x0138u);
}

// The static port outlives its function device with the handle's
// reference, and goes at the last close, after the close has left.
TEST_F(PresenceTest, RemovalWithAHandleOpenKeepsTheStaticPortUntilTheLastClose)
{
    PlugAndOpen({kStatic});
    Unplug(mPlugged.front());
    EXPECT_EQ(host::PoolUsageOf(TmcFunctionDevice::kPoolTag).blocks, 0u) << "the function device went";
    ASSERT_THAT(Ports(), SizeIs(1));
    CloseHandle(mHandle);
    mHandle = INVALID_HANDLE_VALUE;
    WaitUntil([] { return host::PoolUsageOf(SerialPort::kPoolTag).blocks == 0; });
    EXPECT_THAT(Ports(), IsEmpty());
}

// A rebalance stops and starts the device under an open handle: the
// handle's streams run again, in dynamic mode too.
TEST_F(PresenceTest, RebalanceWithAHandleOpenLeavesTheHandleWorking)
{
    PlugAndOpen();
    ASSERT_THAT(Identify(), StartsWith("Zorvsim,"));
    ASSERT_EQ(host::Rebalance(mPlugged.front().pdo).outcome, host::PnpOutcome::Done);
    EXPECT_THAT(Identify(), StartsWith("Zorvsim,"));
}

// A rebalance whose start fails (no "PortName" to register) removes the
// device under the open handle. A dynamic port's handle is on the function
// device's device object, which the removal deletes, so its close never
// reaches the port: the port goes with the removal. A static port's handle
// keeps it until the close. Either way nothing of the port is left after
// the close.
void RemovePortName()
{
    host::DeleteRegistryValue(host::HardwareKeyPath(InstancePath("ZS000001")), u"PortName");
}

struct FailedRestartCase {
    const char* name;
    std::vector<Preset> presets;
    size_t portsAfterRemoval;
};

constexpr uint64_t kDeletionWaitMs = 1000;

class FailedRestart : public PresenceTest, public ::testing::WithParamInterface<FailedRestartCase> {};

TEST_P(FailedRestart, UnderAnOpenHandleLeavesNothingOnceItCloses)
{
    const FailedRestartCase& c = GetParam();
    PlugAndOpen(c.presets);
    RemovePortName();
    ASSERT_EQ(host::Rebalance(mPlugged.front().pdo).outcome, host::PnpOutcome::StartFailed);
    EXPECT_EQ(FunctionDevice(mPlugged.front().pdo), nullptr);
    EXPECT_THAT(Ports(), SizeIs(c.portsAfterRemoval));

    EXPECT_TRUE(CloseHandle(mHandle));
    mHandle = INVALID_HANDLE_VALUE;
    // A static port's last close hands its deletion to a work item.
    const uint64_t limit = NowMs() + kDeletionWaitMs;
    WaitUntil([&] { return host::PoolUsageOf(SerialPort::kPoolTag).blocks == 0 || NowMs() > limit; });
    EXPECT_THAT(Ports(), IsEmpty());
    EXPECT_EQ(host::PoolUsageOf(SerialPort::kPoolTag).blocks, 0u);
    EXPECT_EQ(host::PoolUsageOf(TmcFunctionDevice::kPoolTag).blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, FailedRestart,
                         ::testing::Values(FailedRestartCase{"Dynamic", {}, 0},
                                           FailedRestartCase{"Static", {kStatic}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A close waiting for a held write to drain when a failed restart
// removes the device: the removal ends the handle meanwhile (and waits for
// the close to leave), so the close, once it has the mutex, has nothing
// left to end.
TEST_F(PresenceTest, CloseWaitingForTheDrainWhenAFailedRestartRemovesTheDevice)
{
    PlugAndOpen({Number(u"UseCtsDsrFlowControl", 1)});  // and no CTS: DefaultLineState 0
    SERIAL_HANDFLOW handflow = {};
    handflow.ControlHandShake = SERIAL_CTS_HANDSHAKE;
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_HANDFLOW, &handflow, sizeof handflow));
    SetTimeouts(0, 0, 0, 0, 0);  // the write has no time-out
    // A transmit-done report of the open still on its way would find the
    // held write's side empty (a write still queued holds no byte in the
    // ring) and signal it: let it run first.
    const uint64_t settled = NowMs() + 1;
    WaitUntil([&] { return NowMs() >= settled; });
    auto held = StartWrite("*IDN?\n");
    SetTimeouts(0, 0, 0, 0, kCloseDrainCapMs);  // the close's wait
    RemovePortName();

    const HANDLE handle = mHandle;
    mHandle = INVALID_HANDLE_VALUE;
    const uint64_t start = NowMs();
    std::atomic<uint64_t> closedAtMs = 0;
    PKTHREAD closer = host::StartThread(host::ThreadKind::User, "closer", [&] {
        CloseHandle(handle);
        closedAtMs = NowMs();
    });
    WaitUntil([&] { return host::IsWaiting(closer) || closedAtMs != 0; });
    EXPECT_EQ(host::Rebalance(mPlugged.front().pdo).outcome, host::PnpOutcome::StartFailed);
    host::JoinThread(closer);
    EXPECT_EQ(held->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(closedAtMs - start, kCloseDrainCapMs) << "the removal ran while the close waited";
    EXPECT_THAT(Ports(), IsEmpty());
    EXPECT_EQ(host::PoolUsageOf(SerialPort::kPoolTag).blocks, 0u);
}

TEST_F(PresenceTest, DisableIsVetoedWhileADynamicPortIsOpen)
{
    PlugAndOpen();
    EXPECT_EQ(host::Disable(mPlugged.front().pdo).outcome, host::PnpOutcome::VetoedOutstandingOpen);
    EXPECT_EQ(FunctionDevice(mPlugged.front().pdo)->CurrentPnpState(), Started);
    EXPECT_THAT(Identify(), StartsWith("Zorvsim,"));
}

// Each step of the reopen of a returning device, failed in turn: the start
// fails with the step's text and the link is left stopped. The last three
// packets a returning device's start allocates are the bulk-OUT pipe reset
// of the streams' start, then the port's own line coding and PC status
// requests; the step is failed by counting back from the end.
struct ReopenCase {
    const char* name;
    uint32_t fromLast;  // 0: the last IoAllocateIrp of the start
    const char16_t* text;
};

class ReopenFailure : public PresenceTest, public ::testing::WithParamInterface<ReopenCase> {};

TEST_P(ReopenFailure, LeavesTheLinkStopped)
{
    const ReopenCase& c = GetParam();
    PlugAndOpen({kStatic});
    SerialPort* port = Port();
    Unplug(mPlugged.front());
    host::ClearFaults();
    const usbsim::PluggedDevice clean = Plug("ZS000001");
    ASSERT_EQ(clean.arrival, host::Arrival::Started);
    const uint64_t packets = host::CallCount("IoAllocateIrp");
    Unplug(clean);
    host::ClearEventLog();

    host::ClearFaults();
    host::AddFault({.service = "IoAllocateIrp", .nth = static_cast<uint32_t>(packets - c.fromLast)});
    const usbsim::PluggedDevice again = Plug("ZS000001");
    host::ClearFaults();
    EXPECT_EQ(again.arrival, host::Arrival::StartFailed);
    EXPECT_THAT(EventTexts(), ::testing::Contains(std::u16string(c.text)));
    EXPECT_FALSE(port->LinkStarted());
    EXPECT_EQ(PortProbe::Open(port)->LineState(), 0u);
    EXPECT_EQ(port->Link(), nullptr);
    EXPECT_THAT(SerialCommMap(), IsEmpty()) << "nothing stays registered";
    // Stopped: no transfer of the link is left on the bus.
    EXPECT_EQ(again.port->Outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, ReopenFailure,
                         ::testing::Values(ReopenCase{"Streams", 2, u"Cannot start the streams in StartDevice"},
                                           ReopenCase{"LineCoding", 1, u"Cannot SendLineCoding in StartDevice"},
                                           ReopenCase{"PcStatus", 0, u"Cannot set the PC status in StartDevice"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PresenceTest, PowerHooksStopAndRestartTheStreamsOfAnOpenHandle)
{
    PlugAndOpen();
    SerialPort* port = Port();
    port->PowerDown(PowerDeviceD3);
    SetTimeouts(kAll, kAll, 1000);
    auto write = StartWrite("*IDN?\n");
    write->Wait();
    auto silent = StartRead(100);
    EXPECT_EQ(silent->Wait(), STATUS_TIMEOUT) << "no answer comes in while the streams are stopped";
    EXPECT_EQ(port->PowerUp(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_THAT(Identify(), StartsWith("Zorvsim,"));
}

TEST_F(PresenceTest, PowerHooksWithoutAHandleDoNothing)
{
    const usbsim::PluggedDevice plugged = Plug();
    SerialPort* port = FunctionDevice(plugged.pdo)->mPort;
    const size_t before = mBus->Trace().Events().size();
    port->PowerDown(PowerDeviceD3);
    EXPECT_EQ(port->PowerUp(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(mBus->Trace().Events().size(), before) << "nothing went to the device";
}

}  // namespace
}  // namespace porttest
