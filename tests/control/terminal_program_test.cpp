// The COM port as common terminal programs drive it, through the comm
// functions of the Win32-style API only: the line set with SetCommState, a
// reader thread waiting with WaitCommEvent and reading what ClearCommError
// says is queued, overlapped writes, and a clean close.
#include "tests/port/port_fixture.h"

#include "usbsim/com_client.h"

#include <string>

namespace controltest {
namespace {

using TerminalProgramTest = porttest::PortTest;

struct Terminal {
    HANDLE port = nullptr;
    HANDLE gotLine = nullptr;
    std::string received;
    int waits = 0;
};

// Waits for EV_RXCHAR, reads what is queued, until a wait fails or ends
// with no event (the mask cleared).
DWORD TerminalReader(LPVOID context)
{
    auto* terminal = static_cast<Terminal*>(context);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    for (;;) {
        DWORD events = 0;
        if (!WaitCommEvent(terminal->port, &events, &overlapped)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                break;
            }
            if (!GetOverlappedResult(terminal->port, &overlapped, &bytes, TRUE)) {
                break;
            }
        }
        terminal->waits++;
        if (events == 0) {
            break;
        }
        COMSTAT stat{};
        if (!(events & EV_RXCHAR) || !ClearCommError(terminal->port, nullptr, &stat) || stat.cbInQue == 0) {
            continue;
        }
        std::string chunk(stat.cbInQue, '\0');
        if (!ReadFile(terminal->port, chunk.data(), stat.cbInQue, nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            break;
        }
        if (!GetOverlappedResult(terminal->port, &overlapped, &bytes, TRUE)) {
            break;
        }
        terminal->received.append(chunk.data(), bytes);
        if (terminal->received.find('\n') != std::string::npos) {
            SetEvent(terminal->gotLine);
        }
    }
    CloseHandle(overlapped.hEvent);
    return 0;
}

TEST_F(TerminalProgramTest, TalksToTheInstrumentAndClosesCleanly)
{
    Plug();
    const std::vector<std::u16string> names = usbsim::SerialCommNames();
    ASSERT_EQ(names.size(), 1u);
    const std::u16string path = u"\\\\.\\" + names[0];
    HANDLE port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);

    ASSERT_TRUE(SetupComm(port, 4096, 4096));
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutX = dcb.fInX = FALSE;
    ASSERT_TRUE(SetCommState(port, &dcb)) << GetLastError();
    DCB back{};
    back.DCBlength = sizeof back;
    ASSERT_TRUE(GetCommState(port, &back));
    EXPECT_EQ(back.BaudRate, DWORD(CBR_115200));
    EXPECT_EQ(back.ByteSize, 8);
    EXPECT_EQ(back.Parity, NOPARITY);
    EXPECT_EQ(back.StopBits, ONESTOPBIT);
    EXPECT_EQ(back.fDtrControl, DWORD(DTR_CONTROL_ENABLE));
    EXPECT_EQ(back.fRtsControl, DWORD(RTS_CONTROL_ENABLE));

    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 1000};
    ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
    ASSERT_TRUE(PurgeComm(port, PURGE_RXABORT | PURGE_TXABORT | PURGE_RXCLEAR | PURGE_TXCLEAR));
    DWORD modem = 0;
    ASSERT_TRUE(GetCommModemStatus(port, &modem));

    Terminal terminal;
    terminal.port = port;
    terminal.gotLine = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE reader = CreateThread(nullptr, 0, TerminalReader, &terminal, 0, nullptr);

    OVERLAPPED write{};
    write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    if (!WriteFile(port, "*IDN?\n", 6, nullptr, &write)) {
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    ASSERT_TRUE(GetOverlappedResult(port, &write, &written, TRUE));
    EXPECT_EQ(written, 6u);
    ASSERT_EQ(WaitForSingleObject(terminal.gotLine, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(terminal.received, "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");

    // An empty mask ends the reader's wait with no event.
    ASSERT_TRUE(SetCommMask(port, 0));
    ASSERT_EQ(WaitForSingleObject(reader, INFINITE), WAIT_OBJECT_0);
    EXPECT_GE(terminal.waits, 1);
    ASSERT_TRUE(CloseHandle(port));
    CloseHandle(reader);
    CloseHandle(write.hEvent);
    CloseHandle(terminal.gotLine);
}

}  // namespace
}  // namespace controltest
