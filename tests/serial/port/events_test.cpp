// Wait-mask events and the emulated modem lines through the COM port.
#include "tests/serial/port/port_fixture.h"

#include <gmock/gmock.h>

namespace porttest {
namespace {

constexpr ULONG kAll = 0xFFFFFFFF;

// A wait-on-mask in flight, its ULONG result in value.
class MaskWait {
public:
    explicit MaskWait(HANDLE port) : mPort(port)
    {
        mOverlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        DeviceIoControl(port, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &value, sizeof value, &bytes, &mOverlapped);
    }
    ~MaskWait()
    {
        if (!Done()) {
            CancelIoEx(mPort, &mOverlapped);
        }
        Wait();
        CloseHandle(mOverlapped.hEvent);
    }
    NTSTATUS Wait()
    {
        DWORD bytes = 0;
        GetOverlappedResult(mPort, &mOverlapped, &bytes, TRUE);
        return static_cast<NTSTATUS>(mOverlapped.Internal);
    }
    bool Done() const { return WaitForSingleObject(mOverlapped.hEvent, 0) == WAIT_OBJECT_0; }
    ULONG value = 0xFFFFFFFF;

private:
    HANDLE mPort;
    OVERLAPPED mOverlapped = {};
};

class EventsTest : public OpenPortTest {
protected:
    void SetMask(ULONG mask) { ASSERT_TRUE(Control(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask)); }
    ULONG Get(DWORD code)
    {
        ULONG value = 0;
        EXPECT_TRUE(Control(code, nullptr, 0, &value, sizeof value));
        return value;
    }
    void Query(const std::string& text)
    {
        auto write = StartWrite(text);
        ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
        Sleep(200);  // the answer is in
    }
};

TEST_F(EventsTest, ReceivedDataCompletesARxCharWait)
{
    SetMask(SERIAL_EV_RXCHAR);
    MaskWait wait(mHandle);
    Sleep(100);
    EXPECT_FALSE(wait.Done());
    Query("*IDN?\n");
    EXPECT_EQ(wait.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(wait.value, ULONG(SERIAL_EV_RXCHAR));
}

TEST_F(EventsTest, TxEmptyRaisedWithoutAWaitCompletesTheNextWaitAtOnce)
{
    SetMask(SERIAL_EV_TXEMPTY);
    Query("*CLS\n");
    MaskWait wait(mHandle);
    EXPECT_EQ(wait.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(wait.value, ULONG(SERIAL_EV_TXEMPTY));
}

TEST_F(EventsTest, EventsOutsideTheMaskAreDroppedWhenAWaitCompletes)
{
    SetMask(SERIAL_EV_RXCHAR);
    Query("*CLS\n");  // drains: TXEMPTY, outside the mask
    MaskWait wait(mHandle);
    Sleep(100);
    EXPECT_FALSE(wait.Done());
    Query("*IDN?\n");
    EXPECT_EQ(wait.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(wait.value, ULONG(SERIAL_EV_RXCHAR));
}

// The flag characters come from IOCTL_SERIAL_SET_CHARS, which is not served
// yet; the test sets the port's EventChar as that request will.
TEST_F(EventsTest, AnEventCharacterInTheDataRaisesRxFlag)
{
    const struct {
        UCHAR eventChar;
        ULONG events;
    } cases[] = {{'\n', SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG}, {0, SERIAL_EV_RXCHAR}};
    for (const auto& c : cases) {
        SerialPort* port = Port();
        const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&PortProbe::PortLock(port));
        PortProbe::Open(port)->Settings().EventChar = c.eventChar;
        PortProbe::PublishFlagChars(port);
        KeReleaseSpinLock(&PortProbe::PortLock(port), irql);
        SetMask(SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG);
        MaskWait wait(mHandle);
        Query("*IDN?\n");
        EXPECT_EQ(wait.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(wait.value, c.events) << int(c.eventChar);
    }
}

// Received data past 80 % of a 128-byte ring: 103 bytes held raise it, 102 not.
TEST_F(EventsTest, RxEightyFullAtOneHundredThreeOfOneHundredTwentyEight)
{
    const struct {
        const char* query;  // "#2nn", nn bytes, line feed
        ULONG events;
    } cases[] = {{"DATA:BLOC? 98\n", SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL}, {"DATA:BLOC? 97\n", SERIAL_EV_RXCHAR}};
    for (const auto& c : cases) {
        SERIAL_QUEUE_SIZE sizes = {128, 128};
        ASSERT_TRUE(Control(IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, sizeof sizes));
        ULONG purge = SERIAL_PURGE_RXCLEAR;
        ASSERT_TRUE(Control(IOCTL_SERIAL_PURGE, &purge, sizeof purge));
        Query(c.query);
        SetMask(SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL);
        MaskWait wait(mHandle);
        Query("*OPC?\n");
        EXPECT_EQ(wait.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(wait.value, c.events) << c.query;
    }
}

TEST_F(EventsTest, ASecondWaitEndsTheFirstWithNoEvents)
{
    SetMask(SERIAL_EV_RXCHAR);
    MaskWait first(mHandle);
    MaskWait second(mHandle);
    EXPECT_EQ(first.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(first.value, 0u);
    EXPECT_FALSE(second.Done());
}

TEST_F(EventsTest, WaitWithoutAMaskIsInvalid)
{
    MaskWait wait(mHandle);
    EXPECT_EQ(wait.Wait(), STATUS_INVALID_PARAMETER);
}

class LineStateTest : public EventsTest {
protected:
    LineStateTest() { mPlugInSetUp = false; }
};

TEST_F(LineStateTest, DefaultLineStateGivesTheModemLinesAndTheirDeltas)
{
    PlugAndOpen({Number(u"DefaultLineState", 0xB3), Number(u"StaticDeviceObject", 1)});
    EXPECT_EQ(Get(IOCTL_SERIAL_GET_MODEMSTATUS), 0xBBu);
    EXPECT_EQ(Get(IOCTL_SERIAL_GET_MODEMSTATUS), 0xB0u);
    EXPECT_EQ(Get(IOCTL_SERIAL_GET_DTRRTS), 3u);
    ASSERT_TRUE(Control(IOCTL_SERIAL_CLR_DTR, nullptr, 0));
    EXPECT_EQ(Get(IOCTL_SERIAL_GET_DTRRTS), 3u) << "the configured word, not the lines set";
    EXPECT_EQ(Opened().ControlLines(), ULONG(SERIAL_RTS_STATE));
    Unplug(mPlugged.front());
    EXPECT_EQ(Get(IOCTL_SERIAL_GET_MODEMSTATUS), 0x0Bu);
    EXPECT_EQ(Get(IOCTL_SERIAL_GET_MODEMSTATUS), 0x00u);
}

TEST_F(LineStateTest, UnplugCompletesADsrWaitOfADynamicPort)
{
    PlugAndOpen({Number(u"DefaultLineState", 0x30)});
    SetMask(SERIAL_EV_DSR);
    MaskWait wait(mHandle);
    Unplug(mPlugged.front());
    EXPECT_EQ(wait.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(wait.value, ULONG(SERIAL_EV_DSR));
}

}  // namespace
}  // namespace porttest
