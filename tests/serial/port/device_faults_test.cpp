// What an application sees through the COM port when something goes wrong
// on the way: the device's faults as a serial line's errors (the error
// word, the statistics, SERIAL_EV_ERR), a read cancelled while it holds
// answer bytes, and a static port's device unplugged in the middle of a
// command.
#include "tests/serial/port/port_fixture.h"

#include <gmock/gmock.h>

namespace porttest {
namespace {

constexpr char kIdentity[] = "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n";

class DeviceFaultTest : public OpenPortTest {
protected:
    SERIALPERF_STATS Stats()
    {
        SERIALPERF_STATS stats = {};
        EXPECT_TRUE(Control(IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof stats));
        return stats;
    }
    // ClearCommError's error word, which the call clears.
    DWORD TakeErrors()
    {
        DWORD errors = 0xFFFFFFFF;
        COMSTAT stat = {};
        EXPECT_TRUE(ClearCommError(mHandle, &errors, &stat));
        return errors;
    }
    // A query through the port, with a WaitCommEvent on EV_ERR | EV_RXCHAR
    // pending while it runs; the events that ended the wait, or 0.
    DWORD QueryWithWaiter(const std::string& text, std::string* answer)
    {
        EXPECT_TRUE(SetCommMask(mHandle, EV_ERR | EV_RXCHAR));
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD events = 0;
        if (!WaitCommEvent(mHandle, &events, &overlapped)) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        }
        SetTimeouts(0xFFFFFFFF, 0xFFFFFFFF, 300);
        auto read = StartRead(4096);
        EXPECT_EQ(StartWrite(text)->Wait(), STATUS_SUCCESS);
        read->Wait();
        *answer = read->Data();
        Sleep(10);
        DWORD bytes = 0;
        if (WaitForSingleObject(overlapped.hEvent, 0) != WAIT_OBJECT_0) {
            events = 0;
            EXPECT_TRUE(SetCommMask(mHandle, 0));  // ends the wait with nothing
        }
        (void)GetOverlappedResult(mHandle, &overlapped, &bytes, TRUE);
        CloseHandle(overlapped.hEvent);
        return events;
    }
    usbsim::TmcDevice& Device() { return *mDevices.front(); }
};

// The faults an instrument can commit on the wire, each with the error it
// shows as, and the next query getting its own answer.
struct FaultCase {
    const char* name;
    std::function<void(usbsim::Faults&)> fault;
    DWORD error;  // CE_*
    ULONG frameErrors;
    ULONG overrunErrors;
};

class DeviceFaults : public DeviceFaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DeviceFaults, ReachTheApplicationAsALineError)
{
    const FaultCase& c = GetParam();
    Device().EditFaults(c.fault);
    std::string answer;
    const DWORD events = QueryWithWaiter("*IDN?\n", &answer);
    EXPECT_EQ(answer, "") << "nothing of the lost answer";
    EXPECT_TRUE(events & EV_ERR) << "a waiter for EV_ERR is woken";
    EXPECT_EQ(TakeErrors(), c.error);
    EXPECT_EQ(TakeErrors(), 0u) << "ClearCommError clears the word";
    const SERIALPERF_STATS stats = Stats();
    EXPECT_EQ(stats.FrameErrorCount, c.frameErrors);
    EXPECT_EQ(stats.SerialOverrunErrorCount, c.overrunErrors);
    EXPECT_EQ(stats.BufferOverrunErrorCount, 0u);
    EXPECT_EQ(stats.ParityErrorCount, 0u);

    EXPECT_EQ(Identify(), kIdentity) << "the next query gets its own answer";
    EXPECT_EQ(TakeErrors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, DeviceFaults,
    ::testing::Values(
        FaultCase{"AnswerLongerThanItsTransfer",
                  [](usbsim::Faults& f) { f.badHeaders = {usbsim::BadHeader::TransferSizePastEnd}; }, CE_FRAME, 1, 0},
        FaultCase{"HugeTransferSize", [](usbsim::Faults& f) { f.badHeaders = {usbsim::BadHeader::HugeTransferSize}; },
                  CE_FRAME, 1, 0},
        FaultCase{"HeaderShorterThan12", [](usbsim::Faults& f) { f.badHeaders = {usbsim::BadHeader::ShortTransfer}; },
                  CE_FRAME, 1, 0},
        FaultCase{"CommandRefusedByAHalt", [](usbsim::Faults& f) { f.stallNextTransfer = {usbsim::kTmcBulkOut}; },
                  CE_OVERRUN, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A port without faults reports none: a query, a block whose transfers fill
// the reader's buffers exactly (each followed by a zero-length packet), and
// a command that aborts an answer still on its way, which the application
// caused itself.
TEST_F(DeviceFaultTest, NoFaultNoError)
{
    std::string answer;
    EXPECT_EQ(QueryWithWaiter("*IDN?\n", &answer), DWORD(EV_RXCHAR));
    EXPECT_EQ(answer, kIdentity);
    SetTimeouts(0, 0, 2000);
    auto block = StartRead(5000 + 6);
    ASSERT_EQ(StartWrite("DATA:BLOC? 5000\n")->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(block->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(block->Bytes(), 5000u + 6);

    Device().EditFaults([](usbsim::Faults& f) { f.answerDelayMs = 200; });
    ASSERT_EQ(StartWrite("*IDN?\n")->Wait(), STATUS_SUCCESS);
    Sleep(20);
    ASSERT_EQ(StartWrite("*CLS\n")->Wait(), STATUS_SUCCESS);  // aborts the answer on its way
    Sleep(1000);
    Device().EditFaults([](usbsim::Faults& f) { f.answerDelayMs = 0; });
    EXPECT_EQ(TakeErrors(), 0u);
    const SERIALPERF_STATS stats = Stats();
    EXPECT_EQ(stats.FrameErrorCount + stats.SerialOverrunErrorCount, 0u);
}

// The read waits to be filled (no time-out); the answer's bytes went from
// the ring into it. Its owner cancels it: the bytes come back to the
// caller and are counted, and the next answer follows them.
TEST_F(DeviceFaultTest, ACancelledReadGivesTheBytesItHolds)
{
    SetTimeouts(0, 0, 0);
    auto read = StartRead(4096);
    ASSERT_EQ(StartWrite("*IDN?\n")->Wait(), STATUS_SUCCESS);
    WaitUntil([&] { return Opened().RxRing().Count() == 0 && Port()->Link()->PendingTransmitCount() == 0; });
    Sleep(50);
    ASSERT_FALSE(read->Done());
    ASSERT_TRUE(read->Cancel());
    EXPECT_EQ(read->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read->Data(), kIdentity) << "the answer's first bytes, all of them";
    EXPECT_EQ(Stats().ReceivedCount, sizeof kIdentity - 1);

    // A read that holds nothing is cancelled as before.
    auto empty = StartRead(16);
    ASSERT_TRUE(empty->Cancel());
    EXPECT_EQ(empty->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(empty->Bytes(), 0u);
    EXPECT_EQ(Identify(), kIdentity);
}

// A static port's instrument leaves while a long command is half sent: its
// first staging buffer is on the wire, the rest waits in the transmit ring.
// What was left unsent is dropped and reported, so the instrument that
// comes back gets no fragment; a write made while it was away reaches it
// whole.
class UnplugMidCommandTest : public DeviceFaultTest {
protected:
    UnplugMidCommandTest() { mPlugInSetUp = false; }
};

TEST_F(UnplugMidCommandTest, TheReturningInstrumentGetsNoFragment)
{
    PlugAndOpen({Number(u"StaticDeviceObject", 1)});
    SerialPort* port = Port();
    SetTimeouts(0, 0, 0, 0, 0);
    const usbsim::PluggedDevice first = mPlugged.front();
    first.port->HoldCompletions(usbsim::kTmcBulkOut, true);
    const std::string command = "VOLT 0." + std::string(3000, '0') + "1\n";
    ASSERT_EQ(StartWrite(command)->Wait(), STATUS_SUCCESS) << "a write completes once its bytes are in the ring";
    WaitUntil([&] { return first.port->HeldCount() != 0; });
    ASSERT_GT(PortProbe::Open(port)->TxRing().Count(), 0u);

    Unplug(first);
    WaitUntil([&] { return !port->LinkStarted(); });
    COMSTAT stat = {};
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(mHandle, &errors, &stat));
    EXPECT_EQ(errors, DWORD(CE_OVERRUN)) << "the unsent rest was dropped";
    EXPECT_EQ(stat.cbOutQue, 0u);
    auto whileAway = StartWrite("VOLT 0.25\n");

    const usbsim::PluggedDevice again = Plug("ZS000001");
    ASSERT_EQ(again.arrival, host::Arrival::Started);
    EXPECT_EQ(whileAway->Wait(), STATUS_SUCCESS);
    SetTimeouts(0xFFFFFFFF, 0xFFFFFFFF, 1000);
    auto read = StartRead(256);
    ASSERT_EQ(StartWrite("SYST:ERR?\n")->Wait(), STATUS_SUCCESS);
    read->Wait();
    EXPECT_EQ(read->Data(), "0,\"No error\"\n");
    EXPECT_THAT(mDevices.back()->ReceivedCommands(), ::testing::ElementsAre("VOLT 0.25\n", "SYST:ERR?\n"));
}

}  // namespace
}  // namespace porttest
