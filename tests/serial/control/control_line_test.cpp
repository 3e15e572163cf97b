// The line's controls on an open COM port: line control and its
// validation, special characters (the event character acted on), break,
// the codes only a UART would act on, the immediate character behind a
// write, short buffers and the codes the port does not serve.
#include "tests/serial/control/control_fixture.h"

#include <gmock/gmock.h>

namespace controltest {
namespace {

using LineTest = ControlTest;

TEST_F(LineTest, ShortBuffersAreRefusedWithNothingStored)
{
    const struct {
        const char* name;
        DWORD code;
        DWORD in;
        DWORD out;
    } cases[] = {
        {"SetLineControl", IOCTL_SERIAL_SET_LINE_CONTROL, 2, 0},
        {"GetLineControl", IOCTL_SERIAL_GET_LINE_CONTROL, 0, 2},
        {"SetChars", IOCTL_SERIAL_SET_CHARS, 5, 0},
        {"GetChars", IOCTL_SERIAL_GET_CHARS, 0, 5},
        {"GetCommStatus", IOCTL_SERIAL_GET_COMMSTATUS, 0, 19},
        {"GetProperties", IOCTL_SERIAL_GET_PROPERTIES, 0, 63},
        {"ConfigSize", IOCTL_SERIAL_CONFIG_SIZE, 0, 3},
        {"GetStats", IOCTL_SERIAL_GET_STATS, 0, 23},
    };
    // What a store would take from the short input.
    const uint8_t input[8] = {2, 2, 7, 0x11, 0x13, 0x0A, 0, 0};
    for (const auto& c : cases) {
        const Answer answer = Io(c.code, input, c.in, c.out);
        EXPECT_EQ(answer.status, STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(answer.information, 0u) << c.name;
        EXPECT_THAT(answer.output, ::testing::Each(kUnwritten)) << c.name;
    }
    const auto line = Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
    EXPECT_EQ(line.StopBits, STOP_BIT_1);
    EXPECT_EQ(line.Parity, NO_PARITY);
    EXPECT_EQ(line.WordLength, 8);
    const auto chars = Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS);
    EXPECT_EQ(chars.XonChar, 0);
    EXPECT_EQ(chars.EventChar, 0);
}

TEST_F(LineTest, CodesThePortDoesNotServeAreInvalid)
{
    for (DWORD code :
         std::vector<DWORD>{IOCTL_SERIAL_XOFF_COUNTER, IOCTL_SERIAL_LSRMST_INSERT, IOCTL_SERIAL_GET_COMMCONFIG,
                            IOCTL_SERIAL_SET_COMMCONFIG, IOCTL_SERIAL_GET_MODEM_CONTROL, IOCTL_SERIAL_SET_MODEM_CONTROL,
                            IOCTL_SERIAL_SET_FIFO_CONTROL, static_cast<DWORD>(ZORV_SERIAL_CODE(0x123)),
                            static_cast<DWORD>(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS))}) {
        const Answer answer = Io(code, nullptr, 0, 64);
        EXPECT_EQ(answer.status, STATUS_INVALID_PARAMETER) << std::hex << code;
        EXPECT_EQ(answer.information, 0u);
    }
}

struct LineCase {
    UCHAR stopBits;
    UCHAR parity;
    UCHAR wordLength;
    bool accepted;
};

TEST_F(LineTest, LineControlIsStoredWholeOrNotAtAll)
{
    const SERIAL_LINE_CONTROL before = {STOP_BITS_1_5, EVEN_PARITY, 7};
    const LineCase cases[] = {
        {STOP_BIT_1, NO_PARITY, 16, true}, {STOP_BITS_2, SPACE_PARITY, 5, true}, {STOP_BIT_1, MARK_PARITY, 8, true},
        {STOP_BIT_1, NO_PARITY, 9, false}, {STOP_BIT_1, NO_PARITY, 4, false},    {3, NO_PARITY, 8, false},
        {STOP_BIT_1, 5, 8, false},         {STOP_BITS_2, ODD_PARITY, 0, false},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "stop " << int(c.stopBits) << " parity " << int(c.parity) << " word "
                                        << int(c.wordLength));
        ASSERT_EQ(Set(IOCTL_SERIAL_SET_LINE_CONTROL, before), STATUS_SUCCESS);
        const SERIAL_LINE_CONTROL line = {c.stopBits, c.parity, c.wordLength};
        EXPECT_EQ(Set(IOCTL_SERIAL_SET_LINE_CONTROL, line), c.accepted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        const SERIAL_LINE_CONTROL expected = c.accepted ? line : before;
        const auto got = Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
        EXPECT_EQ(got.StopBits, expected.StopBits);
        EXPECT_EQ(got.Parity, expected.Parity);
        EXPECT_EQ(got.WordLength, expected.WordLength);
    }
}

// The six characters come back as set; the event character is the one the
// receive path raises SERIAL_EV_RXFLAG for.
TEST_F(LineTest, SpecialCharactersComeBackAndTheEventCharacterIsWatched)
{
    const SERIAL_CHARS chars = {0x1A, 0x3F, 0x00, '\n', 0x11, 0x13};
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_CHARS, chars), STATUS_SUCCESS);
    const auto got = Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS);
    EXPECT_EQ(0, std::memcmp(&got, &chars, sizeof chars));

    const ULONG mask = SERIAL_EV_RXFLAG;
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_WAIT_MASK, mask), STATUS_SUCCESS);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ULONG events = 0;
    DWORD bytes = 0;
    ASSERT_FALSE(
        DeviceIoControl(mHandle, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events, &bytes, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    auto query = StartWrite("*IDN?\n");  // the answer ends with a line feed
    ASSERT_EQ(query->Wait(), STATUS_SUCCESS);
    ASSERT_TRUE(GetOverlappedResult(mHandle, &overlapped, &bytes, TRUE));
    EXPECT_EQ(events, ULONG(SERIAL_EV_RXFLAG));
    CloseHandle(overlapped.hEvent);
}

TEST_F(LineTest, BreakAndTheUartOnlyCodesSucceed)
{
    for (DWORD code : {IOCTL_SERIAL_SET_BREAK_ON, IOCTL_SERIAL_SET_BREAK_OFF, IOCTL_SERIAL_RESET_DEVICE,
                       IOCTL_SERIAL_SET_XOFF, IOCTL_SERIAL_SET_XON}) {
        const Answer answer = Io(code, nullptr, 0, 4);
        EXPECT_EQ(answer.status, STATUS_SUCCESS) << std::hex << code;
        EXPECT_EQ(answer.information, 0u);
    }
}

// An unterminated command waits in the link; the immediate line feed ends
// it, and the instrument answers.
TEST_F(LineTest, AnImmediateCharacterFollowsEarlierWrites)
{
    SetTimeouts(0, 0, 2000);
    auto command = StartWrite("*IDN?");
    ASSERT_EQ(command->Wait(), STATUS_SUCCESS);
    auto read = StartRead(256);
    EXPECT_FALSE(read->Done());

    const UCHAR lineFeed = '\n';
    const Answer answer = Io(IOCTL_SERIAL_IMMEDIATE_CHAR, &lineFeed, 1, 1);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.information, 1u) << "the bytes taken";
    EXPECT_EQ(read->Wait(), STATUS_TIMEOUT) << "the answer is shorter than the read";
    EXPECT_THAT(read->Data(), ::testing::EndsWith("\n"));
    EXPECT_GT(read->Bytes(), 1u);
}

// The control carries one character: an empty input is refused, and of a
// longer one only the first byte goes out.
TEST_F(LineTest, AnImmediateCharacterIsOneByte)
{
    const Answer empty = Io(IOCTL_SERIAL_IMMEDIATE_CHAR, nullptr, 0, 4);
    EXPECT_EQ(empty.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(empty.information, 0u);

    SetTimeouts(0, 0, 2000);
    auto command = StartWrite("*IDN?");
    ASSERT_EQ(command->Wait(), STATUS_SUCCESS);
    std::string huge(1 << 20, 'X');
    huge[0] = '\n';
    const Answer answer = Io(IOCTL_SERIAL_IMMEDIATE_CHAR, huge.data(), static_cast<DWORD>(huge.size()), 4);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.information, 1u);
    auto read = StartRead(256);
    read->Wait();
    EXPECT_EQ(read->Data(), "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");
    const auto status = Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS);
    EXPECT_EQ(status.AmountInOutQueue, 0u) << "nothing of the rest of the input is queued";
}

// Information bytes of the system buffer are copied back into the caller's
// output buffer, so the bytes taken are reported only as far as that buffer
// holds them.
struct ImmediateCase {
    const char* name;
    std::string bytes;
    DWORD outputBytes;
    ULONG_PTR information;
};

class ImmediateInformation : public LineTest, public ::testing::WithParamInterface<ImmediateCase> {};

TEST_P(ImmediateInformation, NeverMoreThanTheOutputBuffer)
{
    const ImmediateCase& c = GetParam();
    const Answer answer =
        Io(IOCTL_SERIAL_IMMEDIATE_CHAR, c.bytes.data(), static_cast<DWORD>(c.bytes.size()), c.outputBytes);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.information, c.information);
    // The system buffer holds the input: what comes back is its start, no more.
    std::vector<uint8_t> expected(c.outputBytes, kUnwritten);
    std::copy_n(c.bytes.begin(), c.information, expected.begin());
    EXPECT_EQ(answer.output, expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ImmediateInformation,
                         ::testing::Values(ImmediateCase{"NoOutputBuffer", "\n", 0, 0},
                                           ImmediateCase{"LongerInput", "AB\n", 2, 1},
                                           ImmediateCase{"LargerOutputBuffer", "\n", 4, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// TransmitCommChar sends no output buffer: the character goes out and the
// call succeeds with nothing written back.
TEST_F(LineTest, TransmitCommCharSendsTheCharacter)
{
    SetTimeouts(0, 0, 2000);
    auto command = StartWrite("*IDN?");
    ASSERT_EQ(command->Wait(), STATUS_SUCCESS);
    auto read = StartRead(256);
    ASSERT_TRUE(TransmitCommChar(mHandle, '\n'));
    read->Wait();
    EXPECT_THAT(read->Data(), ::testing::StartsWith("Zorvsim,"));
}

IO_COMPLETION_ROUTINE CameBack;

NTSTATUS CameBack(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Cancelled before it reaches the port: the write queue marks it pending
// and completes it cancelled, so pending is what the dispatch returns.
TEST_F(LineTest, AnImmediateCharacterCancelledOnArrivalIsPending)
{
    PDEVICE_OBJECT device = Port()->PortDevice();
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    UCHAR character = '\n';
    irp->AssociatedIrp.SystemBuffer = &character;
    irp->Cancel = TRUE;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_SERIAL_IMMEDIATE_CHAR;
    stack->Parameters.DeviceIoControl.InputBufferLength = 1;
    KEVENT cameBack;
    KeInitializeEvent(&cameBack, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, CameBack, &cameBack, TRUE, TRUE, TRUE);

    EXPECT_EQ(IofCallDriver(device, irp), STATUS_PENDING);
    KeWaitForSingleObject(&cameBack, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(irp->IoStatus.Information, 0u);
    IoFreeIrp(irp);
}

}  // namespace
}  // namespace controltest
