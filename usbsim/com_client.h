// An application of the COM port, as a Windows program talks to one: it
// finds the port's name in HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, opens it with
// CreateFileW, sets the serial time-outs with SetCommTimeouts, and writes
// commands and reads answers with WriteFile and ReadFile. The main job and
// the port's tests use it; only the Win32-style user API is called.
//
//   usbsim::ComClient port;
//   if (port.Open(usbsim::SerialCommNames().front())) {
//       port.Write("*IDN?\n");
//       std::string id = port.ReadLine();
//   }
#pragma once

#include "host/user/win32.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace usbsim {

// The COM names in the SERIALCOMM map, in its order.
std::vector<std::u16string> SerialCommNames();

class ComClient {
public:
    ComClient() = default;
    ~ComClient();
    ComClient(const ComClient&) = delete;
    ComClient& operator=(const ComClient&) = delete;

    // "COM3" or a full path; flags as CreateFileW takes them. False with
    // LastError() set when the port cannot be opened.
    bool Open(std::u16string_view name, DWORD flags = 0);
    void Close();
    HANDLE Handle() const { return mHandle; }
    DWORD LastError() const { return mLastError; }

    bool SetTimeouts(COMMTIMEOUTS timeouts);
    // A control code with a fixed-size input and output; false when it fails.
    bool Control(DWORD code, const void* input, DWORD inputBytes, void* output, DWORD outputBytes,
                 DWORD* returned = nullptr);

    // WriteFile of all the text; false when fewer bytes were taken.
    bool Write(std::string_view text);
    // One ReadFile of up to max bytes under the time-outs set; the bytes read.
    std::string ReadSome(size_t max);
    // Reads until a line feed (kept) or until a read returns nothing.
    std::string ReadLine();
    // Reads an IEEE 488.2 definite-length block and its line end; false when
    // a read returns nothing before it is complete or it is malformed.
    bool ReadBlock(std::string* answer, size_t chunk = 65536);

private:
    HANDLE mHandle = INVALID_HANDLE_VALUE;
    DWORD mLastError = 0;
};

// Return at once with what arrived, else wait up to totalMs for the first bytes.
COMMTIMEOUTS FirstBytesTimeouts(DWORD totalMs);

}  // namespace usbsim
