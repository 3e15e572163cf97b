// The internal serial controls, sent to the port's device object as another
// kernel driver sends them: the wait-wake codes refused, basic settings read
// without changing anything, restored without resizing the rings, short
// buffers and unknown codes.
#include "tests/serial/control/control_fixture.h"

#include <gmock/gmock.h>

namespace controltest {
namespace {

using InternalTest = ControlTest;

TEST_F(InternalTest, WaitWakeIsNotSupportedAndOtherCodesAreInvalid)
{
    const struct {
        const char* name;
        ULONG code;
        size_t in;
        ULONG out;
        NTSTATUS status;
    } cases[] = {
        {"DoWaitWake", IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, 0, 0, STATUS_NOT_SUPPORTED},
        {"CancelWaitWake", IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, 0, 0, STATUS_NOT_SUPPORTED},
        {"BasicSettingsShort", IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, 0, 43, STATUS_INVALID_PARAMETER},
        {"RestoreSettingsShort", IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, 43, 0, STATUS_INVALID_PARAMETER},
        {"Unknown", ZORV_SERIAL_CODE(5), 64, 64, STATUS_INVALID_PARAMETER},
        {"DeviceControlCode", IOCTL_SERIAL_GET_BAUD_RATE + 0x100, 0, 4, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        const host::RequestResult result = Internal(c.code, std::vector<uint8_t>(c.in, 0x55), c.out);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.information, 0u) << c.name;
    }
    const auto timeouts = Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS);
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 0u) << "a short restore stores nothing";
}

TEST_F(InternalTest, BasicSettingsAreTheTimeoutsHandflowAndQueueSizes)
{
    SetTimeouts(1, 2, 3, 4, 5);
    const SERIAL_HANDFLOW handflow = {SERIAL_CTS_HANDSHAKE, SERIAL_RTS_CONTROL, 100, 200};
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_HANDFLOW, handflow), STATUS_SUCCESS);
    const SERIAL_QUEUE_SIZE sizes = {1000, 2000};
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_QUEUE_SIZE, sizes), STATUS_SUCCESS);

    const host::RequestResult result = Internal(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, {}, 64);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.information, sizeof(SERIAL_BASIC_SETTINGS));
    SERIAL_BASIC_SETTINGS basic;
    std::memcpy(&basic, result.output.data(), sizeof basic);
    EXPECT_EQ(basic.Timeouts.ReadIntervalTimeout, 1u);
    EXPECT_EQ(basic.Timeouts.ReadTotalTimeoutMultiplier, 2u);
    EXPECT_EQ(basic.Timeouts.ReadTotalTimeoutConstant, 3u);
    EXPECT_EQ(basic.Timeouts.WriteTotalTimeoutMultiplier, 4u);
    EXPECT_EQ(basic.Timeouts.WriteTotalTimeoutConstant, 5u);
    EXPECT_EQ(basic.HandFlow.ControlHandShake, ULONG(SERIAL_CTS_HANDSHAKE));
    EXPECT_EQ(basic.HandFlow.FlowReplace, ULONG(SERIAL_RTS_CONTROL));
    EXPECT_EQ(basic.HandFlow.XonLimit, 100);
    EXPECT_EQ(basic.HandFlow.XoffLimit, 200);
    EXPECT_EQ(basic.RxFifo, 1000u);
    EXPECT_EQ(basic.TxFifo, 2000u);
    EXPECT_EQ(Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS).ReadTotalTimeoutConstant, 3u) << "nothing changed";
}

// The rings keep their sizes and bytes; the restored time-outs rule the
// next read at once.
TEST_F(InternalTest, RestoredSettingsTakeEffectWithoutResizingTheRings)
{
    SERIAL_BASIC_SETTINGS basic = {};
    basic.Timeouts = {kForever, 0, 0, 7, 8};
    basic.HandFlow = {SERIAL_DTR_CONTROL, SERIAL_XOFF_CONTINUE, 300, 400};
    basic.RxFifo = 500;
    basic.TxFifo = 600;
    const host::RequestResult result = Internal(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, Bytes(basic), 0);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 0u);

    const auto timeouts = Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS);
    EXPECT_EQ(timeouts.ReadIntervalTimeout, kForever);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 7u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 8u);
    const auto handflow = Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW);
    EXPECT_EQ(handflow.ControlHandShake, ULONG(SERIAL_DTR_CONTROL));
    EXPECT_EQ(handflow.FlowReplace, ULONG(SERIAL_XOFF_CONTINUE));
    EXPECT_EQ(handflow.XonLimit, 300);
    EXPECT_EQ(handflow.XoffLimit, 400);
    const auto properties = Get<SERIAL_COMMPROP>(IOCTL_SERIAL_GET_PROPERTIES);
    EXPECT_EQ(properties.CurrentRxQueue, 4096u);
    EXPECT_EQ(properties.CurrentTxQueue, 4096u);
    const host::RequestResult read = Internal(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, {}, sizeof basic);
    SERIAL_BASIC_SETTINGS back;
    std::memcpy(&back, read.output.data(), sizeof back);
    EXPECT_EQ(back.RxFifo, 500u);
    EXPECT_EQ(back.TxFifo, 600u);

    auto atOnce = StartRead(10);  // nothing there: done at once with nothing
    EXPECT_EQ(atOnce->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(atOnce->Bytes(), 0u);
}

}  // namespace
}  // namespace controltest
