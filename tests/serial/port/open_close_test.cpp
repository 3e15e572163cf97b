// Open, cleanup and close of the COM port: the handle's state from its open
// to its close (settings at their defaults at every open), one handle at a
// time, opens refused while the device is away, each open
// failure with its text, the bounded waits of close and cleanup, and the
// line word sent at close.
#include "tests/serial/port/port_fixture.h"

#include "usbsim/com_client.h"

#include <gmock/gmock.h>

namespace porttest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr ULONG kCtsHandshake = 0x08;  // SERIAL_CTS_HANDSHAKE

using OpenCloseTest = OpenPortTest;

SERIAL_HANDFLOW Handflow(ULONG control, LONG xon, LONG xoff)
{
    SERIAL_HANDFLOW handflow = {};
    handflow.ControlHandShake = control;
    handflow.XonLimit = xon;
    handflow.XoffLimit = xoff;
    return handflow;
}

TEST_F(OpenCloseTest, EveryOpenResetsTheSettingsButKeepsTheFlowLimits)
{
    SERIAL_BAUD_RATE baud = {19200};
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud));
    SERIAL_HANDFLOW set = Handflow(kCtsHandshake, 11, 22);
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_HANDFLOW, &set, sizeof set));
    SetTimeouts(1, 2, 3, 4, 5);
    CloseHandle(mHandle);
    mHandle = CreateFileW(host::DevicePath(Port()->PortName()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(mHandle, INVALID_HANDLE_VALUE);

    ASSERT_TRUE(Control(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud));
    EXPECT_EQ(baud.BaudRate, 9600u);
    SERIAL_HANDFLOW got = {};
    ASSERT_TRUE(Control(IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &got, sizeof got));
    EXPECT_EQ(got.ControlHandShake, 0u);
    EXPECT_EQ(got.XonLimit, 11);
    EXPECT_EQ(got.XoffLimit, 22);
    SERIAL_TIMEOUTS timeouts = {};
    ASSERT_TRUE(Control(IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &timeouts, sizeof timeouts));
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 0u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 2000u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 2000u);
}

TEST_F(OpenCloseTest, TheHandlesStateLivesFromItsOpenToItsClose)
{
    EXPECT_NE(PortProbe::Open(Port()), nullptr);
    EXPECT_EQ(host::PoolUsageOf(OpenState::kPoolTag).blocks, 1u);
    CloseHandle(mHandle);
    mHandle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(PortProbe::Open(Port()), nullptr);
    EXPECT_EQ(host::PoolUsageOf(OpenState::kPoolTag).blocks, 0u);
    EXPECT_EQ(host::PoolUsageOf(RingBuffer::kPoolTag).blocks, 0u) << "the rings go with it";
}

TEST_F(OpenCloseTest, SecondOpenIsRefusedAndTheFirstHandleGoesOn)
{
    // The I/O manager's exclusive rule comes first for an application.
    HANDLE second = CreateFileW(host::DevicePath(Port()->PortName()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A create that reaches the driver anyway is refused by the port.
    const host::RequestResult create = host::SendRequest(Port()->PortDevice(), {.major = IRP_MJ_CREATE});
    EXPECT_EQ(create.status, STATUS_UNSUCCESSFUL);

    EXPECT_THAT(Identify(), ::testing::StartsWith("Zorvsim,"));
}

class OpenFailure : public OpenPortTest {
protected:
    OpenFailure() { mPlugInSetUp = false; }
};

TEST_F(OpenFailure, AnAllocationThatFailsRefusesTheOpenAndLeavesNothingOpen)
{
    const usbsim::PluggedDevice plugged = Plug();
    const struct {
        const char* name;
        ULONG tag;
        NTSTATUS status;
    } cases[] = {
        {"HandleState", OpenState::kPoolTag, STATUS_INSUFFICIENT_RESOURCES},
        {"Ring", RingBuffer::kPoolTag, STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) {
        host::AddFault({.service = "ExAllocatePoolWithTag", .tag = c.tag});
        NTSTATUS status = STATUS_SUCCESS;
        PFILE_OBJECT file = host::OpenFile(u"\\Device\\zorvport0", &status);
        host::ClearFaults();
        EXPECT_EQ(file, nullptr) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        SerialPort* port = FunctionDevice(plugged.pdo)->mPort;
        EXPECT_EQ(port->OpenCount(), 0u) << c.name;
        EXPECT_EQ(PortProbe::Open(port), nullptr) << c.name;
        EXPECT_EQ(host::PoolUsageOf(RingBuffer::kPoolTag).blocks, 0u) << c.name << ": a ring allocated goes too";
        EXPECT_THAT(EventTexts(), IsEmpty()) << c.name;
        usbsim::ComClient client;
        EXPECT_TRUE(client.Open(u"COM3")) << c.name << ": the next open starts afresh";
    }
}

TEST_F(OpenFailure, StreamsThatCannotStartRefuseTheOpenWithTheirText)
{
    const usbsim::PluggedDevice plugged = Plug();
    for (uint32_t nth = 1; nth <= 3; nth++) {
        plugged.port->PlanOutcome({.function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL}, nth,
                                  {.statuses = usbsim::UrbStatuses{STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID}});
    }
    usbsim::ComClient port;
    EXPECT_FALSE(port.Open(u"COM3"));
    EXPECT_THAT(EventTexts(), ElementsAre(u"Open failed: Device fails Clear Feature Endpoint Stall."));
    EXPECT_EQ(FunctionDevice(plugged.pdo)->mPort->OpenCount(), 0u);
    EXPECT_TRUE(port.Open(u"COM3")) << "nothing was left open";
}

TEST_F(OpenFailure, OpenWhileAStaticPortsDeviceIsAwayIsDeletePending)
{
    const usbsim::PluggedDevice plugged = Plug("ZS000001", {Number(u"StaticDeviceObject", 1)});
    SerialPort* port = FunctionDevice(plugged.pdo)->mPort;
    HoldPort(port);
    Unplug(plugged);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(host::OpenFile(u"\\Device\\zorvport0", &status), nullptr);
    EXPECT_EQ(status, STATUS_DELETE_PENDING);
    ReleaseHeldPort(port);
}

// The transmit side never drains: text without its terminator waits in the
// link's staging for the rest of its command.
class StuckTransmit : public OpenPortTest {
protected:
    StuckTransmit() { mPlugInSetUp = false; }
    void PlugStuck(ULONG waitOnClose)
    {
        PlugAndOpen({Number(u"WaitOnClose", waitOnClose)});
        auto write = StartWrite("*IDN?");
        ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
        ASSERT_EQ(Port()->Link()->PendingTransmitCount(), 5u);
    }
    uint64_t CloseTakesMs()
    {
        const uint64_t start = NowMs();
        CloseHandle(mHandle);
        mHandle = INVALID_HANDLE_VALUE;
        return NowMs() - start;
    }
};

TEST_F(StuckTransmit, CloseWaitsAtMostTheWriteConstantCappedAtFiveSeconds)
{
    const struct {
        ULONG writeConstant;
        uint64_t waitedMs;
    } cases[] = {{0, 0}, {300, 300}, {8000, 5000}};
    for (const auto& c : cases) {
        PlugStuck(0);
        SetTimeouts(0, 0, 0, 0, c.writeConstant);
        EXPECT_EQ(CloseTakesMs(), c.waitedMs) << c.writeConstant;
        Unplug(mPlugged.back());
        mPlugged.clear();
    }
}

TEST_F(StuckTransmit, CleanupPollsForWaitOnCloseThenGivesUp)
{
    PlugStuck(1000);
    SetTimeouts(0, 0, 0, 0, 0);
    const uint64_t taken = CloseTakesMs();
    EXPECT_GE(taken, 1000u);
    EXPECT_LE(taken, 1010u) << "polled every 10 ms";
}

TEST_F(OpenFailure, ClearRtsDtrOnCloseSendsTheClearedWord)
{
    uint64_t requests[2] = {};
    for (ULONG option : {0u, 1u}) {
        PlugAndOpen({Number(u"ClearRtsDtrOnClose", option)});
        host::ClearFaults();  // restarts the call counts
        CloseHandle(mHandle);
        mHandle = INVALID_HANDLE_VALUE;
        requests[option] = host::CallCount("IoAllocateIrp");
        EXPECT_EQ(PortProbe::Open(Port()), nullptr) << "the close ended the handle's state, its DTR/RTS word with it";
        Unplug(mPlugged.back());
        mPlugged.clear();
    }
    EXPECT_EQ(requests[1], requests[0] + 1) << "one request of the port's own carries the word to the link";
}

}  // namespace
}  // namespace porttest
