#include "tests/support/terminal_program.h"

#include <gtest/gtest.h>

namespace testsupport {

void SetUpLineAsATerminal(HANDLE port)
{
    ASSERT_TRUE(SetupComm(port, 4096, 4096));
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // The current state is read first so that the members not assigned below keep the port's own
    // values.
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
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 1000};
    ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
    ASSERT_TRUE(PurgeComm(port, PURGE_RXABORT | PURGE_TXABORT | PURGE_RXCLEAR | PURGE_TXCLEAR));
}

void WriteAll(HANDLE port, std::string_view text)
{
    OVERLAPPED write{};
    write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    const bool started = WriteFile(port, text.data(), static_cast<DWORD>(text.size()), nullptr, &write) ||
                         GetLastError() == ERROR_IO_PENDING;
    const bool finished = started && GetOverlappedResult(port, &write, &written, TRUE);
    // The error is taken before CloseHandle can replace it, and the assertion waits until after
    // the close because it returns from the function.
    const DWORD error = finished ? ERROR_SUCCESS : GetLastError();
    CloseHandle(write.hEvent);
    ASSERT_TRUE(finished) << error;
    EXPECT_EQ(written, text.size());
}

TerminalReader::TerminalReader(HANDLE port) : mPort(port), mGotLine(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
    mThread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
}

TerminalReader::~TerminalReader()
{
    if (!mJoined) {
        // An empty mask completes the pending wait with no events, and the thread's next wait then
        // fails and ends its loop. The handles can be closed only after that, since the thread may
        // still set mGotLine.
        SetCommMask(mPort, 0);
        Join();
    }
    CloseHandle(mThread);
    CloseHandle(mGotLine);
}

bool TerminalReader::WaitForLine()
{
    return WaitForSingleObject(mGotLine, INFINITE) == WAIT_OBJECT_0;
}

int TerminalReader::Join()
{
    // Join does not end the waits itself, so the mask must be cleared or the port's waits made to
    // fail first. After it the destructor no longer touches the port.
    mJoined = true;
    return WaitForSingleObject(mThread, INFINITE) == WAIT_OBJECT_0 ? mWaits : -1;
}

DWORD TerminalReader::Run(LPVOID context)
{
    auto* reader = static_cast<TerminalReader*>(context);
    // One block serves both the wait and the read because each is finished before the next begins.
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    for (;;) {
        DWORD events = 0;
        if (!WaitCommEvent(reader->mPort, &events, &overlapped)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                break;
            }
            if (!GetOverlappedResult(reader->mPort, &overlapped, &bytes, TRUE)) {
                break;
            }
        }
        reader->mWaits++;
        COMSTAT stat{};
        // The queue can be empty despite the event when an earlier pass already read the bytes it
        // announced.
        if (!(events & EV_RXCHAR) || !ClearCommError(reader->mPort, nullptr, &stat) || stat.cbInQue == 0) {
            continue;
        }
        std::string chunk(stat.cbInQue, '\0');
        if (!ReadFile(reader->mPort, chunk.data(), stat.cbInQue, nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            break;
        }
        if (!GetOverlappedResult(reader->mPort, &overlapped, &bytes, TRUE)) {
            break;
        }
        // Only the bytes actually read are kept, and they are appended before the event is set so
        // that a woken waiter finds the whole line.
        reader->mReceived.append(chunk.data(), bytes);
        if (reader->mReceived.find('\n') != std::string::npos) {
            SetEvent(reader->mGotLine);
        }
    }
    CloseHandle(overlapped.hEvent);
    return 0;
}

}  // namespace testsupport
