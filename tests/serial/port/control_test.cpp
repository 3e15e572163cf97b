// The serial control requests of the COM port: buffer checks, the codes
// that need the device and those answered from the stored settings while
// it is away, queue sizes, purge, and codes the port does not serve.
#include "tests/serial/port/port_fixture.h"

#include <gmock/gmock.h>

namespace porttest {
namespace {

using ControlTest = OpenPortTest;

TEST_F(ControlTest, ShortBuffersAndUnservedCodesAreInvalid)
{
    const struct {
        const char* name;
        DWORD code;
        DWORD in;
        DWORD out;
    } cases[] = {
        {"SetBaudRateShort", IOCTL_SERIAL_SET_BAUD_RATE, 3, 0},
        {"GetBaudRateShort", IOCTL_SERIAL_GET_BAUD_RATE, 0, 3},
        {"SetTimeoutsShort", IOCTL_SERIAL_SET_TIMEOUTS, 19, 0},
        {"GetTimeoutsShort", IOCTL_SERIAL_GET_TIMEOUTS, 0, 19},
        {"SetQueueSizeShort", IOCTL_SERIAL_SET_QUEUE_SIZE, 7, 0},
        {"SetHandflowShort", IOCTL_SERIAL_SET_HANDFLOW, 15, 0},
        {"WaitOnMaskShort", IOCTL_SERIAL_WAIT_ON_MASK, 0, 3},
        {"PurgeShort", IOCTL_SERIAL_PURGE, 3, 0},
        {"XoffCounter", IOCTL_SERIAL_XOFF_COUNTER, 16, 16},
        {"GetCommConfig", IOCTL_SERIAL_GET_COMMCONFIG, 0, 64},
    };
    for (const auto& c : cases) {
        uint8_t in[64] = {};
        uint8_t out[64] = {};
        EXPECT_FALSE(Control(c.code, in, c.in, out, c.out)) << c.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.name;
    }
}

TEST_F(ControlTest, AnyBaudRateIsKept)
{
    for (ULONG rate : {0u, 12345u, 9600u}) {
        SERIAL_BAUD_RATE baud = {rate};
        ASSERT_TRUE(Control(IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud));
        SERIAL_BAUD_RATE got = {};
        ASSERT_TRUE(Control(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &got, sizeof got));
        EXPECT_EQ(got.BaudRate, rate);
    }
}

TEST_F(ControlTest, QueueSizesAreClampedAndOnlyAChangedRingIsReallocated)
{
    SERIAL_QUEUE_SIZE sizes = {10, 200000};
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, sizeof sizes));
    EXPECT_EQ(Opened().RxRing().Size(), 128u);
    EXPECT_EQ(Opened().TxRing().Size(), 128000u);
    EXPECT_EQ(Opened().Settings().rxQueueSize, 128u);

    // Buffered bytes go with a changed receive size.
    SetTimeouts(0xFFFFFFFF, 0xFFFFFFFF, 5000);
    auto write = StartWrite("*IDN?\n");
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    Sleep(200);
    ASSERT_GT(Opened().RxRing().Count(), 0u);
    sizes = {128, 128000};
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, sizeof sizes));
    EXPECT_GT(Opened().RxRing().Count(), 0u) << "the same size keeps the ring";
    sizes = {4096, 128000};
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, sizeof sizes));
    EXPECT_EQ(Opened().RxRing().Count(), 0u);

    host::AddFault({.service = "ExAllocatePoolWithTag", .tag = RingBuffer::kPoolTag});
    sizes = {8192, 128000};
    EXPECT_FALSE(Control(IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, sizeof sizes));
    host::ClearFaults();
    EXPECT_EQ(Opened().Settings().rxQueueSize, 0u) << "a failed resize records 0";
}

TEST_F(ControlTest, PurgeCancelsQueuedRequestsAndEmptiesBothSides)
{
    SetTimeouts(0, 0, 0, 0, 0);
    auto read = StartRead(100);
    auto partial = StartWrite("*IDN?");  // waits in the link's staging
    ASSERT_EQ(partial->Wait(), STATUS_SUCCESS);
    ASSERT_EQ(Port()->Link()->PendingTransmitCount(), 5u);
    ULONG mask = SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR;
    EXPECT_TRUE(Control(IOCTL_SERIAL_PURGE, &mask, sizeof mask));
    EXPECT_EQ(read->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(Opened().RxRing().Count(), 0u);
    EXPECT_EQ(Opened().TxRing().Count(), 0u);
}

TEST_F(ControlTest, DtrAndRtsGoToTheControlLines)
{
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_DTR, nullptr, 0));
    EXPECT_EQ(Opened().ControlLines(), ULONG(SERIAL_DTR_STATE | SERIAL_RTS_STATE));
    ASSERT_TRUE(Control(IOCTL_SERIAL_CLR_RTS, nullptr, 0));
    EXPECT_EQ(Opened().ControlLines(), ULONG(SERIAL_DTR_STATE));
    ASSERT_TRUE(Control(IOCTL_SERIAL_CLR_DTR, nullptr, 0));
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_RTS, nullptr, 0));
    EXPECT_EQ(Opened().ControlLines(), ULONG(SERIAL_RTS_STATE));
}

class ControlAwayTest : public OpenPortTest {
protected:
    ControlAwayTest() { mPlugInSetUp = false; }
};

// While the device is away a static port serves every code; a dynamic one
// refuses those that need the device and answers the rest from its settings.
TEST_F(ControlAwayTest, GatedCodesNeedTheDeviceOfADynamicPort)
{
    for (bool isStatic : {false, true}) {
        PlugAndOpen({Number(u"StaticDeviceObject", isStatic ? 1 : 0)});
        Unplug(mPlugged.back());  // a dynamic port's removal waits for the handle
        EXPECT_EQ(Control(IOCTL_SERIAL_SET_DTR, nullptr, 0), isStatic);
        if (!isStatic) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "STATUS_DELETE_PENDING";
        }
        SERIAL_BAUD_RATE baud = {};
        EXPECT_TRUE(Control(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud));
        EXPECT_EQ(baud.BaudRate, 9600u);
        CloseHandle(mHandle);
        mHandle = INVALID_HANDLE_VALUE;
        mPlugged.clear();
    }
}

}  // namespace
}  // namespace porttest
