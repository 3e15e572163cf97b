// A serial client's termios settings as the Win32 line settings a Windows
// program would give the port (DCB), and a pseudo-terminal's flush events as
// the purge they stand for. Pure logic.
#pragma once

#include "host/user/win32.h"

#include <string>
#include <termios.h>

namespace tools {

// Baud rate, character size, parity, stop bits and flow control of t written
// into *dcb (whose other fields are kept). otherBaud: the rate of a speed
// outside the B-constants (BOTHER, what clients set for a custom rate), as
// OtherBaudRate reads it. False when the baud rate has no number (B0: hang
// up, or BOTHER without otherBaud).
bool ApplyTermios(const termios& t, DCB* dcb, DWORD otherBaud = 0);

// The custom rate of the tty behind fd (TCGETS2), 0 when it has none.
DWORD OtherBaudRate(int fd);

// Whether two termios differ in what ApplyTermios reads.
bool LineSettingsDiffer(const termios& a, const termios& b);

// "115200 8N1, RTS/CTS" for a message.
std::string DescribeLine(const DCB& dcb);

// The PurgeComm flags of a packet-mode control byte (TIOCPKT_FLUSHREAD: the
// client dropped what it had not read; TIOCPKT_FLUSHWRITE: what it had not
// sent); 0 when it holds neither.
DWORD PurgeFlags(unsigned char packetControl);

}  // namespace tools
