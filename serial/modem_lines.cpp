/*
 * Stateless bit arithmetic that derives the reported status, events and transmit hold from the
 * line word the caller passes in.
 */
#include "serial/modem_lines.h"

namespace {

constexpr ULONG kLines = SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_RI | SERIAL_MSR_DCD;
// Each line's delta bit sits four places below it.
constexpr ULONG kDeltaShift = 4;
static_assert((SERIAL_MSR_CTS >> kDeltaShift) == SERIAL_MSR_DCTS && (SERIAL_MSR_DCD >> kDeltaShift) == SERIAL_MSR_DDCD,
              "delta bits below their lines");

}  // namespace

ULONG ModemStatus(ULONG lineState, ULONG lastModemStatus)
{
    // The DTR and RTS bits are dropped here, as bits 0 and 1 would read as deltas in the result.
    const ULONG lines = lineState & kLines;
    return lines | (((lastModemStatus ^ lines) & kLines) >> kDeltaShift);
}

ULONG DtrRtsState(ULONG lineState)
{
    return lineState & (SERIAL_DTR_STATE | SERIAL_RTS_STATE);
}

ULONG LineEvents(ULONG lineState)
{
    ULONG events = 0;
    if (lineState & SERIAL_CTS_STATE) {
        events |= SERIAL_EV_CTS;
    }
    if (lineState & SERIAL_DSR_STATE) {
        events |= SERIAL_EV_DSR;
    }
    if (lineState & SERIAL_DCD_STATE) {
        events |= SERIAL_EV_RLSD;
    }
    if (lineState & SERIAL_RI_STATE) {
        events |= SERIAL_EV_RING;
    }
    return events;
}

bool TransmitHeld(ULONG controlHandShake, ULONG lineState)
{
    // One named line being off is enough; a line without its handshake bit is ignored.
    return ((controlHandShake & SERIAL_CTS_HANDSHAKE) && !(lineState & SERIAL_CTS_STATE)) ||
           ((controlHandShake & SERIAL_DSR_HANDSHAKE) && !(lineState & SERIAL_DSR_STATE));
}
