// The comm functions of serial programs against the tests' port driver: the
// IOCTL_SERIAL_* requests each sends, in their order and with their buffers,
// on synchronous and overlapped handles; the DCB's fields to and from the
// driver's settings; errors; and a program that uses the port as terminal
// programs do.
#include "tests/host/user/port_driver.h"
#include "tests/support/terminal_program.h"

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace usertest {
namespace {

using Bytes = std::vector<uint8_t>;

// A device control as the driver received it.
struct Sent {
    ULONG code;
    Bytes input;
    ULONG outputLength;
    bool operator==(const Sent&) const = default;
};

void PrintTo(const Sent& sent, std::ostream* os)
{
    *os << "{0x" << std::hex << sent.code << " (function " << std::dec << ((sent.code >> 2) & 0xFFF) << "), in [";
    for (uint8_t byte : sent.input) {
        *os << " " << int(byte);
    }
    *os << " ], out " << sent.outputLength << "}";
}

template <class T>
Bytes BytesOf(const T& value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(bytes, bytes + sizeof value);
}

Sent Get(ULONG code, ULONG length)
{
    return {code, {}, length};
}

template <class T>
Sent Set(ULONG code, const T& value)
{
    return {code, BytesOf(value), 0};
}

Sent Plain(ULONG code)
{
    return {code, {}, 0};
}

const std::vector<Sent> kStateRead = {
    Get(IOCTL_SERIAL_GET_BAUD_RATE, 4),
    Get(IOCTL_SERIAL_GET_LINE_CONTROL, 3),
    Get(IOCTL_SERIAL_GET_CHARS, 6),
    Get(IOCTL_SERIAL_GET_HANDFLOW, 16),
};

std::vector<Sent> Concat(std::initializer_list<std::vector<Sent>> parts)
{
    std::vector<Sent> all;
    for (const std::vector<Sent>& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes Text(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

class CommTest : public PortTest {
protected:
    // The device controls received since the last call.
    std::vector<Sent> Controls()
    {
        std::vector<Sent> controls;
        for (Received& received : mPort->TakeReceived()) {
            if (received.major == IRP_MJ_DEVICE_CONTROL) {
                controls.push_back({received.code, std::move(received.input), received.outputLength});
            }
        }
        return controls;
    }

    SerialState Serial()
    {
        SerialState state;
        mPort->WithSerial([&](SerialState& serial) { state = serial; });
        return state;
    }

    void Fail(ULONG code, NTSTATUS status)
    {
        mPort->WithSerial([&](SerialState& serial) {
            serial.failCode = code;
            serial.failStatus = status;
        });
    }

    // Opens the port and forgets the create.
    HANDLE OpenPort(DWORD flags = 0)
    {
        HANDLE handle = Open(flags);
        mPort->TakeReceived();
        return handle;
    }
};

TEST_F(CommTest, EachFunctionSendsItsRequestsOnSynchronousAndOverlappedHandles)
{
    const struct {
        const char* name;
        std::function<BOOL(HANDLE)> call;
        std::vector<Sent> sent;
    } cases[] = {
        {"SetupComm",
         [](HANDLE h) { return SetupComm(h, 2048, 512); },
         {Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{2048, 512})}},
        {"PurgeComm",
         [](HANDLE h) { return PurgeComm(h, PURGE_RXCLEAR | PURGE_TXABORT); },
         {Set(IOCTL_SERIAL_PURGE, ULONG(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXABORT))}},
        {"SetCommMask",
         [](HANDLE h) { return SetCommMask(h, EV_RXCHAR | EV_TXEMPTY); },
         {Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY))}},
        {"GetCommMask",
         [](HANDLE h) {
             DWORD mask;
             return GetCommMask(h, &mask);
         },
         {Get(IOCTL_SERIAL_GET_WAIT_MASK, 4)}},
        {"GetCommModemStatus",
         [](HANDLE h) {
             DWORD status;
             return GetCommModemStatus(h, &status);
         },
         {Get(IOCTL_SERIAL_GET_MODEMSTATUS, 4)}},
        {"ClearCommError",
         [](HANDLE h) { return ClearCommError(h, nullptr, nullptr); },
         {Get(IOCTL_SERIAL_GET_COMMSTATUS, 20)}},
        {"GetCommTimeouts",
         [](HANDLE h) {
             COMMTIMEOUTS timeouts;
             return GetCommTimeouts(h, &timeouts);
         },
         {Get(IOCTL_SERIAL_GET_TIMEOUTS, 20)}},
        {"SetCommTimeouts",
         [](HANDLE h) {
             COMMTIMEOUTS timeouts{MAXDWORD, 1, 2, 3, 4};
             return SetCommTimeouts(h, &timeouts);
         },
         {Set(IOCTL_SERIAL_SET_TIMEOUTS, SERIAL_TIMEOUTS{MAXDWORD, 1, 2, 3, 4})}},
        {"GetCommProperties",
         [](HANDLE h) {
             COMMPROP properties{};
             return GetCommProperties(h, &properties);
         },
         {Get(IOCTL_SERIAL_GET_PROPERTIES, 64)}},
        {"GetCommState",
         [](HANDLE h) {
             DCB dcb;
             return GetCommState(h, &dcb);
         },
         kStateRead},
        {"TransmitCommChar",
         [](HANDLE h) { return TransmitCommChar(h, '*'); },
         {Set(IOCTL_SERIAL_IMMEDIATE_CHAR, '*')}},
        {"SetCommBreak", SetCommBreak, {Plain(IOCTL_SERIAL_SET_BREAK_ON)}},
        {"ClearCommBreak", ClearCommBreak, {Plain(IOCTL_SERIAL_SET_BREAK_OFF)}},
        {"SETXOFF", [](HANDLE h) { return EscapeCommFunction(h, SETXOFF); }, {Plain(IOCTL_SERIAL_SET_XOFF)}},
        {"SETXON", [](HANDLE h) { return EscapeCommFunction(h, SETXON); }, {Plain(IOCTL_SERIAL_SET_XON)}},
        {"SETRTS", [](HANDLE h) { return EscapeCommFunction(h, SETRTS); }, {Plain(IOCTL_SERIAL_SET_RTS)}},
        {"CLRRTS", [](HANDLE h) { return EscapeCommFunction(h, CLRRTS); }, {Plain(IOCTL_SERIAL_CLR_RTS)}},
        {"SETDTR", [](HANDLE h) { return EscapeCommFunction(h, SETDTR); }, {Plain(IOCTL_SERIAL_SET_DTR)}},
        {"CLRDTR", [](HANDLE h) { return EscapeCommFunction(h, CLRDTR); }, {Plain(IOCTL_SERIAL_CLR_DTR)}},
        {"RESETDEV", [](HANDLE h) { return EscapeCommFunction(h, RESETDEV); }, {Plain(IOCTL_SERIAL_RESET_DEVICE)}},
        {"SETBREAK", [](HANDLE h) { return EscapeCommFunction(h, SETBREAK); }, {Plain(IOCTL_SERIAL_SET_BREAK_ON)}},
        {"CLRBREAK", [](HANDLE h) { return EscapeCommFunction(h, CLRBREAK); }, {Plain(IOCTL_SERIAL_SET_BREAK_OFF)}},
    };
    for (DWORD flags : {DWORD(0), DWORD(FILE_FLAG_OVERLAPPED)}) {
        HANDLE port = OpenPort(flags);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (flags ? " overlapped" : ""));
            EXPECT_TRUE(c.call(port)) << "error " << GetLastError();
            EXPECT_EQ(Controls(), c.sent);
        }
        CloseHandle(port);
    }
    EXPECT_EQ(host::OpenUserHandleCount(), 0u);  // no event of an overlapped call left behind
}

TEST_F(CommTest, EscapesChangeTheLinesAndBreak)
{
    HANDLE port = OpenPort();
    ASSERT_TRUE(EscapeCommFunction(port, SETDTR));
    ASSERT_TRUE(EscapeCommFunction(port, SETRTS));
    ASSERT_TRUE(SetCommBreak(port));
    EXPECT_EQ(Serial().lines, SERIAL_DTR_STATE | SERIAL_RTS_STATE);
    EXPECT_TRUE(Serial().breakOn);
    ASSERT_TRUE(EscapeCommFunction(port, CLRDTR));
    ASSERT_TRUE(ClearCommBreak(port));
    EXPECT_EQ(Serial().lines, SERIAL_RTS_STATE);
    EXPECT_FALSE(Serial().breakOn);
    ASSERT_TRUE(TransmitCommChar(port, 0x11));
    EXPECT_EQ(mPort->written, Bytes{0x11});
    CloseHandle(port);
}

// SetCommState reads the state first, then writes baud rate, the lines its
// DTR and RTS modes drive, line control, characters and hand-flow.
TEST_F(CommTest, SetCommStateDrivesTheLinesOfEnableAndDisableModesOnly)
{
    const struct {
        DWORD dtr;
        DWORD rts;
        std::vector<Sent> lines;
        ULONG state;  // the lines afterwards, from neither set
    } cases[] = {
        {DTR_CONTROL_ENABLE,
         RTS_CONTROL_ENABLE,
         {Plain(IOCTL_SERIAL_SET_RTS), Plain(IOCTL_SERIAL_SET_DTR)},
         SERIAL_DTR_STATE | SERIAL_RTS_STATE},
        {DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, {Plain(IOCTL_SERIAL_CLR_RTS), Plain(IOCTL_SERIAL_CLR_DTR)}, 0},
        {DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, {Plain(IOCTL_SERIAL_SET_DTR)}, SERIAL_DTR_STATE},
        {DTR_CONTROL_HANDSHAKE, RTS_CONTROL_DISABLE, {Plain(IOCTL_SERIAL_CLR_RTS)}, 0},
        {DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE, {}, 0},
    };
    HANDLE port = OpenPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "DTR " << c.dtr << ", RTS " << c.rts);
        DCB dcb;
        ASSERT_TRUE(GetCommState(port, &dcb));
        dcb.BaudRate = 115200;
        dcb.ByteSize = 7;
        dcb.Parity = EVENPARITY;
        dcb.StopBits = TWOSTOPBITS;
        dcb.fDtrControl = c.dtr;
        dcb.fRtsControl = c.rts;
        mPort->WithSerial([](SerialState& serial) { serial.lines = 0; });
        Controls();
        ASSERT_TRUE(SetCommState(port, &dcb)) << "error " << GetLastError();

        const SerialState serial = Serial();
        SERIAL_HANDFLOW handflow = serial.handflow;
        EXPECT_EQ(handflow.ControlHandShake & SERIAL_DTR_MASK, c.dtr);
        EXPECT_EQ(handflow.FlowReplace & SERIAL_RTS_MASK, c.rts << 6);
        EXPECT_EQ(Controls(),
                  Concat({kStateRead,
                          {Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{115200})},
                          c.lines,
                          {Set(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{2, 2, 7}),
                           Set(IOCTL_SERIAL_SET_CHARS, serial.chars), Set(IOCTL_SERIAL_SET_HANDFLOW, handflow)}}));
        EXPECT_EQ(serial.lines, c.state);
    }
    CloseHandle(port);
}

// Each DCB field lands in the bit of the driver's settings it stands for and
// comes back from GetCommState unchanged.
TEST_F(CommTest, DcbFieldsRoundTripThroughTheDriversSettings)
{
    const struct {
        const char* name;
        std::function<void(DCB&)> change;
        ULONG shake;  // ControlHandShake and FlowReplace the driver then holds
        ULONG flow;
    } cases[] = {
        {"neither line driven", [](DCB&) {}, 0, 0},
        {"fOutxCtsFlow", [](DCB& d) { d.fOutxCtsFlow = 1; }, SERIAL_CTS_HANDSHAKE, 0},
        {"fOutxDsrFlow", [](DCB& d) { d.fOutxDsrFlow = 1; }, SERIAL_DSR_HANDSHAKE, 0},
        {"fDsrSensitivity", [](DCB& d) { d.fDsrSensitivity = 1; }, SERIAL_DSR_SENSITIVITY, 0},
        {"fAbortOnError", [](DCB& d) { d.fAbortOnError = 1; }, SERIAL_ERROR_ABORT, 0},
        {"DTR enable", [](DCB& d) { d.fDtrControl = DTR_CONTROL_ENABLE; }, SERIAL_DTR_CONTROL, 0},
        {"DTR handshake", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }, SERIAL_DTR_HANDSHAKE, 0},
        {"RTS enable", [](DCB& d) { d.fRtsControl = RTS_CONTROL_ENABLE; }, 0, SERIAL_RTS_CONTROL},
        {"RTS handshake", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, 0, SERIAL_RTS_HANDSHAKE},
        {"RTS toggle", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }, 0, SERIAL_TRANSMIT_TOGGLE},
        {"fOutX", [](DCB& d) { d.fOutX = 1; }, 0, SERIAL_AUTO_TRANSMIT},
        {"fInX", [](DCB& d) { d.fInX = 1; }, 0, SERIAL_AUTO_RECEIVE},
        {"fErrorChar", [](DCB& d) { d.fErrorChar = 1; }, 0, SERIAL_ERROR_CHAR},
        {"fNull", [](DCB& d) { d.fNull = 1; }, 0, SERIAL_NULL_STRIPPING},
        {"fTXContinueOnXoff", [](DCB& d) { d.fTXContinueOnXoff = 1; }, 0, SERIAL_XOFF_CONTINUE},
        {"limits", [](DCB& d) { d.XonLim = 2048, d.XoffLim = 512; }, 0, 0},
        {"characters",
         [](DCB& d) { d.XonChar = 1, d.XoffChar = 2, d.ErrorChar = '?', d.EofChar = 0x04, d.EvtChar = '\n'; }, 0, 0},
        {"an odd baud rate and 5N1.5", [](DCB& d) { d.BaudRate = 31250, d.ByteSize = 5, d.StopBits = ONE5STOPBITS; }, 0,
         0},
        {"parity", [](DCB& d) { d.Parity = MARKPARITY, d.fParity = 1; }, 0, 0},
    };
    HANDLE port = OpenPort();
    mPort->WithSerial([](SerialState& serial) { serial.chars.BreakChar = 0x55; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        dcb.BaudRate = CBR_9600;
        dcb.fBinary = 1;
        dcb.ByteSize = 8;
        c.change(dcb);
        ASSERT_TRUE(SetCommState(port, &dcb)) << "error " << GetLastError();

        const SerialState serial = Serial();
        EXPECT_EQ(serial.handflow.ControlHandShake, c.shake);
        EXPECT_EQ(serial.handflow.FlowReplace, c.flow);
        EXPECT_EQ(serial.handflow.XonLimit, dcb.XonLim);
        EXPECT_EQ(serial.handflow.XoffLimit, dcb.XoffLim);
        EXPECT_EQ(serial.baud.BaudRate, dcb.BaudRate);
        EXPECT_EQ(serial.chars.BreakChar, 0x55) << "the driver's break character is kept";

        DCB back;
        std::memset(&back, 0xCC, sizeof back);
        ASSERT_TRUE(GetCommState(port, &back));
        EXPECT_EQ(std::memcmp(&back, &dcb, sizeof dcb), 0) << "GetCommState gives back what was set";
    }
    CloseHandle(port);
}

TEST_F(CommTest, ARefusedSettingFailsSetCommStateAndRestoresTheOldState)
{
    HANDLE port = OpenPort();
    DCB dcb;
    ASSERT_TRUE(GetCommState(port, &dcb));
    const SerialState before = Serial();
    dcb.BaudRate = 300;
    dcb.ByteSize = 9;  // no UART has it
    Controls();
    SetLastError(0);
    EXPECT_FALSE(SetCommState(port, &dcb));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Serial().baud.BaudRate, before.baud.BaudRate);
    EXPECT_EQ(Serial().line.WordLength, before.line.WordLength);

    // The state read, the new one up to the refusal, then the old one in full.
    const std::vector<Sent> restore = {
        Set(IOCTL_SERIAL_SET_BAUD_RATE, before.baud),
        Plain(IOCTL_SERIAL_SET_RTS),
        Plain(IOCTL_SERIAL_SET_DTR),
        Set(IOCTL_SERIAL_SET_LINE_CONTROL, before.line),
        Set(IOCTL_SERIAL_SET_CHARS, before.chars),
        Set(IOCTL_SERIAL_SET_HANDFLOW, before.handflow),
    };
    EXPECT_EQ(Controls(),
              Concat({kStateRead,
                      {Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{300}), Plain(IOCTL_SERIAL_SET_RTS),
                       Plain(IOCTL_SERIAL_SET_DTR), Set(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{0, 0, 9})},
                      restore}));

    dcb.ByteSize = 8;
    dcb.fDtrControl = 3;  // no mode
    EXPECT_FALSE(SetCommState(port, &dcb));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Controls(), std::vector<Sent>{}) << "refused before any request";
    CloseHandle(port);
}

TEST_F(CommTest, AFailedRequestFailsTheCallWithItsErrorAndStopsIt)
{
    const struct {
        const char* name;
        std::function<BOOL(HANDLE)> call;
        ULONG failing;
        NTSTATUS status;
        DWORD error;
        size_t sent;  // requests that reached the driver
    } cases[] = {
        {"GetCommState",
         [](HANDLE h) {
             DCB d;
             return GetCommState(h, &d);
         },
         IOCTL_SERIAL_GET_CHARS, STATUS_DEVICE_NOT_READY, ERROR_NOT_READY, 3},
        {"SetCommState reading",
         [](HANDLE h) {
             DCB d{};
             d.ByteSize = 8;
             return SetCommState(h, &d);
         },
         IOCTL_SERIAL_GET_HANDFLOW, STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED, 4},
        {"SetupComm", [](HANDLE h) { return SetupComm(h, 64, 64); }, IOCTL_SERIAL_SET_QUEUE_SIZE, STATUS_UNSUCCESSFUL,
         ERROR_GEN_FAILURE, 1},
        {"WaitCommEvent",
         [](HANDLE h) {
             DWORD m;
             return WaitCommEvent(h, &m, nullptr);
         },
         IOCTL_SERIAL_WAIT_ON_MASK, STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED, 1},
        {"GetCommModemStatus",
         [](HANDLE h) {
             DWORD s = 7;
             return GetCommModemStatus(h, &s) || s != 7;
         },
         IOCTL_SERIAL_GET_MODEMSTATUS, STATUS_CANCELLED, ERROR_OPERATION_ABORTED, 1},
        {"TransmitCommChar", [](HANDLE h) { return TransmitCommChar(h, 'x'); }, IOCTL_SERIAL_IMMEDIATE_CHAR,
         STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION, 1},
    };
    for (DWORD flags : {DWORD(0), DWORD(FILE_FLAG_OVERLAPPED)}) {
        HANDLE port = OpenPort(flags);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (flags ? " overlapped" : ""));
            Fail(c.failing, c.status);
            SetLastError(0);
            EXPECT_FALSE(c.call(port));
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(Controls().size(), c.sent);
        }
        Fail(0, STATUS_SUCCESS);
        CloseHandle(port);
    }
}

TEST_F(CommTest, BadArgumentsAreRefusedWithoutARequest)
{
    HANDLE port = OpenPort();
    const struct {
        const char* name;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"GetCommState not a handle",
         [] {
             DCB dcb;
             return GetCommState(reinterpret_cast<HANDLE>(0x4321), &dcb);
         },
         ERROR_INVALID_HANDLE},
        {"GetCommState null", [&] { return GetCommState(port, nullptr); }, ERROR_INVALID_PARAMETER},
        {"SetCommState null", [&] { return SetCommState(port, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetCommTimeouts null", [&] { return GetCommTimeouts(port, nullptr); }, ERROR_INVALID_PARAMETER},
        {"SetCommTimeouts null", [&] { return SetCommTimeouts(port, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetCommMask null", [&] { return GetCommMask(port, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetCommModemStatus null", [&] { return GetCommModemStatus(port, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetCommProperties null", [&] { return GetCommProperties(port, nullptr); }, ERROR_INVALID_PARAMETER},
        {"WaitCommEvent null", [&] { return WaitCommEvent(port, nullptr, nullptr); }, ERROR_INVALID_PARAMETER},
        {"EscapeCommFunction 0", [&] { return EscapeCommFunction(port, 0); }, ERROR_INVALID_PARAMETER},
        {"EscapeCommFunction 10", [&] { return EscapeCommFunction(port, 10); }, ERROR_INVALID_PARAMETER},
        {"PurgeComm closed handle", [] { return PurgeComm(reinterpret_cast<HANDLE>(0x4321), PURGE_RXCLEAR); },
         ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(Controls(), std::vector<Sent>{});
    CloseHandle(port);
}

TEST_F(CommTest, ClearCommErrorMapsErrorsHoldsAndQueues)
{
    const struct {
        ULONG errors;
        DWORD comm;
    } errors[] = {
        {SERIAL_ERROR_QUEUEOVERRUN, CE_RXOVER}, {SERIAL_ERROR_OVERRUN, CE_OVERRUN}, {SERIAL_ERROR_PARITY, CE_RXPARITY},
        {SERIAL_ERROR_FRAMING, CE_FRAME},       {SERIAL_ERROR_BREAK, CE_BREAK},
    };
    HANDLE port = OpenPort();
    for (const auto& e : errors) {
        mPort->WithSerial([&](SerialState& serial) { serial.errors = e.errors; });
        DWORD comm = 0;
        ASSERT_TRUE(ClearCommError(port, &comm, nullptr));
        EXPECT_EQ(comm, e.comm) << "serial error 0x" << std::hex << e.errors;
    }
    DWORD comm = 99;
    ASSERT_TRUE(ClearCommError(port, &comm, nullptr));
    EXPECT_EQ(comm, 0u) << "cleared once reported";

    mPort->WithSerial([](SerialState& serial) {
        serial.holdReasons = SERIAL_TX_WAITING_FOR_CTS | SERIAL_TX_WAITING_FOR_DCD | SERIAL_TX_WAITING_XOFF_SENT;
    });
    mPort->Feed(Text("12345"));
    COMSTAT stat;
    std::memset(&stat, 0xFF, sizeof stat);
    ASSERT_TRUE(ClearCommError(port, nullptr, &stat));
    EXPECT_EQ(stat.fCtsHold, 1u);
    EXPECT_EQ(stat.fDsrHold, 0u);
    EXPECT_EQ(stat.fRlsdHold, 1u);
    EXPECT_EQ(stat.fXoffHold, 0u);
    EXPECT_EQ(stat.fXoffSent, 1u);
    EXPECT_EQ(stat.fEof, 0u);
    EXPECT_EQ(stat.fTxim, 0u);
    EXPECT_EQ(stat.fReserved, 0u);
    EXPECT_EQ(stat.cbInQue, 5u);
    EXPECT_EQ(stat.cbOutQue, 0u);
    CloseHandle(port);
}

TEST_F(CommTest, TimeoutsQueueSizesAndPropertiesComeBack)
{
    HANDLE port = OpenPort();
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 10, 500};
    ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
    COMMTIMEOUTS back{};
    ASSERT_TRUE(GetCommTimeouts(port, &back));
    EXPECT_EQ(std::memcmp(&back, &timeouts, sizeof back), 0);

    ASSERT_TRUE(SetupComm(port, 8192, 1024));
    COMMPROP properties{};
    ASSERT_TRUE(GetCommProperties(port, &properties));
    EXPECT_EQ(properties.wPacketLength, sizeof properties);
    EXPECT_EQ(properties.dwServiceMask, SP_SERIALCOMM);
    EXPECT_EQ(properties.dwProvSubType, PST_RS232);
    EXPECT_EQ(properties.dwMaxBaud, BAUD_USER);
    EXPECT_EQ(properties.dwCurrentRxQueue, 8192u);
    EXPECT_EQ(properties.dwCurrentTxQueue, 1024u);

    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(port, &status));
    EXPECT_EQ(status, DWORD(MS_CTS_ON | MS_DSR_ON));
    CloseHandle(port);
}

TEST_F(CommTest, GetCommPropertiesAsksForTheLengthAnInitializedBufferGives)
{
    HANDLE port = OpenPort();
    struct {
        COMMPROP properties;
        uint8_t providerData[136];
    } buffer{};
    buffer.properties.wPacketLength = sizeof buffer;
    buffer.properties.dwProvSpec1 = COMMPROP_INITIALIZED;
    ASSERT_TRUE(GetCommProperties(port, &buffer.properties));
    COMMPROP plain{};
    plain.wPacketLength = sizeof buffer;  // without the marker the length is not believed
    ASSERT_TRUE(GetCommProperties(port, &plain));
    EXPECT_EQ(Controls(), (std::vector<Sent>{Get(IOCTL_SERIAL_GET_PROPERTIES, sizeof buffer),
                                             Get(IOCTL_SERIAL_GET_PROPERTIES, sizeof(COMMPROP))}));
    CloseHandle(port);
}

// Without an OVERLAPPED the call waits, also on an overlapped handle, where
// other calls go on meanwhile.
TEST_F(CommTest, WaitCommEventWaitsForAnEventInTheMask)
{
    for (DWORD flags : {DWORD(0), DWORD(FILE_FLAG_OVERLAPPED)}) {
        SCOPED_TRACE(flags ? "overlapped handle" : "synchronous handle");
        HANDLE port = OpenPort(flags);
        ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
        struct Waiter {
            HANDLE port;
            DWORD events = 0;
        } waiter{port};
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID context) -> DWORD {
                auto* waiter = static_cast<Waiter*>(context);
                return WaitCommEvent(waiter->port, &waiter->events, nullptr) ? 1 : 0;
            },
            &waiter, 0, nullptr);
        while (mPort->waitingCount == 0) {
            SleepMs(1);
        }
        mPort->Raise(SERIAL_EV_TXEMPTY);  // not in the mask
        if (flags) {
            DWORD status = 0;
            EXPECT_TRUE(GetCommModemStatus(port, &status));
        }
        SleepMs(10);
        EXPECT_EQ(mPort->waitingCount, 1);
        mPort->Feed(Text("x"));
        ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        DWORD waited = 0;
        GetExitCodeThread(thread, &waited);
        EXPECT_EQ(waited, 1u);
        EXPECT_EQ(waiter.events, DWORD(EV_RXCHAR));
        CloseHandle(thread);
        CloseHandle(port);
    }
}

TEST_F(CommTest, OverlappedWaitCommEventWritesTheMaskWhenItCompletes)
{
    HANDLE port = OpenPort(FILE_FLAG_OVERLAPPED);
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_TXEMPTY));
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD events = 0xDEAD;
    SetLastError(0);
    EXPECT_FALSE(WaitCommEvent(port, &events, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(events, 0xDEADu);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_TIMEOUT);

    DWORD written = 0;
    OVERLAPPED write{};
    write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(WriteFile(port, "x\n", 2, &written, &write));
    ASSERT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    DWORD bytes = 0;
    ASSERT_TRUE(GetOverlappedResult(port, &overlapped, &bytes, FALSE));
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(events, DWORD(EV_TXEMPTY));

    // A new mask ends a waiting wait with no event; a close ends one as aborted.
    ASSERT_FALSE(WaitCommEvent(port, &events, &overlapped));
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
    ASSERT_TRUE(GetOverlappedResult(port, &overlapped, &bytes, TRUE));
    EXPECT_EQ(events, 0u);
    ASSERT_FALSE(WaitCommEvent(port, &events, &overlapped));
    CloseHandle(port);
    ASSERT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(static_cast<NTSTATUS>(overlapped.Internal), STATUS_CANCELLED);
    CloseHandle(overlapped.hEvent);
    CloseHandle(write.hEvent);
}

TEST_F(CommTest, ATerminalProgramTalksThroughThePortAndClosesCleanly)
{
    HANDLE port = CreateFileW(u"\\\\.\\COM9", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_NO_FATAL_FAILURE(testsupport::SetUpLineAsATerminal(port));

    testsupport::TerminalReader reader(port);
    ASSERT_NO_FATAL_FAILURE(testsupport::WriteAll(port, "*IDN?\n"));
    EXPECT_EQ(mPort->written, Text("*IDN?\n"));

    mPort->Feed(Text("ZORV,"));
    mPort->Feed(Text("DMM,1\n"));
    ASSERT_TRUE(reader.WaitForLine());
    EXPECT_EQ(reader.Received(), "ZORV,DMM,1\n");
    EXPECT_EQ(Serial().baud.BaudRate, DWORD(CBR_115200));
    EXPECT_EQ(Serial().lines, SERIAL_DTR_STATE | SERIAL_RTS_STATE);

    // An empty mask ends the reader's wait with no event, and its next wait is refused.
    ASSERT_TRUE(SetCommMask(port, 0));
    EXPECT_GE(reader.Join(), 1);
    EXPECT_EQ(mPort->waitingCount, 0);
    ASSERT_TRUE(CloseHandle(port));
    EXPECT_EQ(mPort->closes, 1);
}

}  // namespace
}  // namespace usertest
