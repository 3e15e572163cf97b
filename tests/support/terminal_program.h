// A terminal program on a COM port, through the comm functions of the
// Win32-style API only, as common terminal programs drive a port: the line
// set with SetCommState, a reader thread waiting with WaitCommEvent and
// reading what ClearCommError says is queued, and overlapped writes. Serves
// the tests of the comm functions (against the tests' port driver) and of
// the product's port alike.
#pragma once

#include "host/user/win32.h"

#include <string>
#include <string_view>

namespace testsupport {

// 4 KiB queues; 115200 baud, 8N1, DTR and RTS on, no flow control; reads
// that return at once with what is there and a 1 s write limit; EV_RXCHAR;
// both directions purged. Fatal test failures: wrap in ASSERT_NO_FATAL_FAILURE.
void SetUpLineAsATerminal(HANDLE port);

// An overlapped write of all of text, waited for; fatal failures as above.
void WriteAll(HANDLE port, std::string_view text);

// The reader thread on a port opened for overlapped I/O, from construction
// until a wait fails: a wait that ends with no event (a new mask) is counted
// and waited again, and the next one is refused when the mask is empty.
class TerminalReader {
public:
    explicit TerminalReader(HANDLE port);
    // Clears the mask and waits for the thread first if Join was not called.
    ~TerminalReader();
    TerminalReader(const TerminalReader&) = delete;
    TerminalReader& operator=(const TerminalReader&) = delete;

    // Waits until what was read holds a line end; false if the wait failed.
    bool WaitForLine();
    // What was read so far; settled after WaitForLine or Join.
    const std::string& Received() const { return mReceived; }
    // Waits for the thread to end (the test ended its waits); the waits it
    // made, -1 if the thread could not be waited for.
    int Join();

private:
    static DWORD Run(LPVOID context);

    HANDLE mPort;
    HANDLE mGotLine;
    HANDLE mThread = nullptr;
    bool mJoined = false;
    std::string mReceived;
    int mWaits = 0;
};

}  // namespace testsupport
