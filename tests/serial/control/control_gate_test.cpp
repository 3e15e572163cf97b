// The device gate with the instrument unplugged and the handle still open:
// a dynamic port refuses the eleven codes that need the device, and every
// internal code; a static port serves them; both answer the rest from the
// stored settings.
#include "tests/serial/control/control_fixture.h"

#include <gmock/gmock.h>

namespace controltest {
namespace {

class GateTest : public ControlTest, public ::testing::WithParamInterface<bool> {
protected:
    GateTest() { mPlugInSetUp = false; }

    void SetUp() override
    {
        ControlTest::SetUp();
        PlugAndOpen({porttest::Number(u"StaticDeviceObject", IsStatic() ? 1 : 0)});
        mPort = Port();
        Unplug(mPlugged.back());  // a dynamic port's removal waits for the handle
        ASSERT_FALSE(mPort->LinkStarted());
    }

    bool IsStatic() const { return GetParam(); }
    NTSTATUS Gated(NTSTATUS served) const { return IsStatic() ? served : STATUS_DELETE_PENDING; }

    SerialPort* mPort = nullptr;
};

TEST_P(GateTest, CodesThatNeedTheDevice)
{
    const SERIAL_BAUD_RATE baud = {19200};
    const SERIAL_LINE_CONTROL line = {STOP_BIT_1, NO_PARITY, 7};
    const UCHAR character = 'x';
    const struct {
        const char* name;
        DWORD code;
        const void* in;
        DWORD inBytes;
        DWORD out;
        NTSTATUS served;  // by a static port
    } cases[] = {
        {"SetBaudRate", IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud, 0, STATUS_SUCCESS},
        {"SetLineControl", IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line, 0, STATUS_SUCCESS},
        {"SetBreakOn", IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0, 0, STATUS_SUCCESS},
        {"SetBreakOff", IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0, 0, STATUS_SUCCESS},
        // Nothing takes the byte: the write time-out ends it.
        {"ImmediateChar", IOCTL_SERIAL_IMMEDIATE_CHAR, &character, 1, 0, STATUS_TIMEOUT},
        {"SetDtr", IOCTL_SERIAL_SET_DTR, nullptr, 0, 0, STATUS_SUCCESS},
        {"ClrDtr", IOCTL_SERIAL_CLR_DTR, nullptr, 0, 0, STATUS_SUCCESS},
        {"SetRts", IOCTL_SERIAL_SET_RTS, nullptr, 0, 0, STATUS_SUCCESS},
        {"ClrRts", IOCTL_SERIAL_CLR_RTS, nullptr, 0, 0, STATUS_SUCCESS},
        // No mask set: the wait ends at once.
        {"WaitOnMask", IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4, STATUS_INVALID_PARAMETER},
        {"GetCommStatus", IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, sizeof(SERIAL_STATUS), STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        const Answer answer = Io(c.code, c.in, c.inBytes, c.out);
        EXPECT_EQ(answer.status, Gated(c.served)) << c.name;
        if (answer.status == STATUS_DELETE_PENDING) {
            EXPECT_EQ(answer.information, 0u) << c.name;
        }
    }
    // What a refused request would have stored is not there.
    EXPECT_EQ(Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, IsStatic() ? 19200u : 9600u);
    EXPECT_EQ(Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL).WordLength, IsStatic() ? 7 : 8);
}

TEST_P(GateTest, StoredSettingsAreAnsweredEitherWay)
{
    for (DWORD code : {IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_GET_LINE_CONTROL, IOCTL_SERIAL_GET_CHARS,
                       IOCTL_SERIAL_GET_PROPERTIES, IOCTL_SERIAL_GET_STATS, IOCTL_SERIAL_CONFIG_SIZE,
                       IOCTL_SERIAL_CLEAR_STATS, IOCTL_SERIAL_RESET_DEVICE, IOCTL_SERIAL_SET_XON}) {
        EXPECT_EQ(Io(code, nullptr, 0, 64).status, STATUS_SUCCESS) << std::hex << code;
    }
}

// Unlike an unknown internal code, which is held to the gate below.
TEST_P(GateTest, AnUnknownCodeIsInvalidEitherWay)
{
    EXPECT_EQ(Io(ZORV_SERIAL_CODE(0x7FF), nullptr, 0, 64).status, STATUS_INVALID_PARAMETER);
}

TEST_P(GateTest, InternalCodes)
{
    SERIAL_BASIC_SETTINGS basic = {};
    basic.Timeouts = {1, 2, 3, 4, 5};
    const struct {
        const char* name;
        ULONG code;
        std::vector<uint8_t> in;
        ULONG out;
        NTSTATUS served;
    } cases[] = {
        {"DoWaitWake", IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, {}, 0, STATUS_NOT_SUPPORTED},
        {"CancelWaitWake", IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, {}, 0, STATUS_NOT_SUPPORTED},
        {"BasicSettings", IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, {}, sizeof basic, STATUS_SUCCESS},
        {"RestoreSettings", IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, Bytes(basic), 0, STATUS_SUCCESS},
        {"Unknown", ZORV_SERIAL_CODE(9), {}, 0, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        host::Request request;
        request.major = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        request.ioControlCode = c.code;
        request.input = c.in;
        request.outputLength = c.out;
        const host::RequestResult result = host::SendRequest(mPort->PortDevice(), request);
        EXPECT_EQ(result.status, Gated(c.served)) << c.name;
    }
    EXPECT_EQ(Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS).ReadIntervalTimeout, IsStatic() ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, GateTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Static" : "Dynamic"); });

}  // namespace
}  // namespace controltest
