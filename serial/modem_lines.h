// The emulated modem lines. The instrument has none: a configured line word
// (SERIAL_MSR_* positions: CTS bit 4, DSR bit 5, RI bit 6, DCD bit 7; bit 0
// the reported DTR, bit 1 the reported RTS) stands for them while the
// device is started, and 0 while it is away. Pure functions of that word;
// the port keeps the word and the last reported status under its lock.
#pragma once

#include "platform/wdk.h"

// Raised at every device stop, whatever the lines were.
constexpr ULONG kDeviceStopEvents = SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_RING;
static_assert(kDeviceStopEvents == 0x138, "CTS, DSR, RLSD and RING");

// IOCTL_SERIAL_GET_MODEMSTATUS: the lines of lineState, and in the low
// nibble one delta bit per line that changed since lastModemStatus (TERI on
// either edge of RI). The caller stores the result as the new last status.
ULONG ModemStatus(ULONG lineState, ULONG lastModemStatus);

// IOCTL_SERIAL_GET_DTRRTS: the configured word's DTR and RTS bits, not the
// lines the DTR/RTS requests set.
ULONG DtrRtsState(ULONG lineState);

// The events a returning device raises for the lines on in lineState.
ULONG LineEvents(ULONG lineState);

// With CTS/DSR flow control in use: whether the handshake bits of
// controlHandShake hold transmission because a line they name is off.
bool TransmitHeld(ULONG controlHandShake, ULONG lineState);
