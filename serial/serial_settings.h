// The serial settings an application sets and reads back through the
// serial control requests. Only the time-outs, the queue sizes, three special
// characters and two hand-flow bits change the port's behaviour; everything
// else is stored and returned faithfully and never reaches the instrument,
// which has no UART. Read and written under the port lock.
#pragma once

#include "platform/wdk.h"

constexpr ULONG kDefaultBaudRate = 9600;
constexpr ULONG kDefaultReadTotalTimeoutConstantMs = 2000;
constexpr ULONG kDefaultReadTotalTimeoutMultiplierMs = 10;
constexpr ULONG kDefaultWriteTotalTimeoutConstantMs = 2000;
constexpr ULONG kDefaultWriteTotalTimeoutMultiplierMs = 10;
constexpr ULONG kDefaultQueueSize = 4096;
constexpr UCHAR kDefaultWordLength = 8;

// The two flow-control limits of the hand-flow settings, which an
// application may set once and expect to find again after a close: they
// live as long as the port, apart from the settings every open starts
// afresh.
struct FlowLimits {
    ULONG XoffLimit = 0;
    ULONG XonLimit = 0;
};

// What every open starts from (the open creates it), and keeps until its
// close; the hand-flow settings' limits are FlowLimits.
struct SerialSettings {
    ULONG baudRate = kDefaultBaudRate;  // any value is accepted
    ULONG ReadIntervalTimeout = 0;
    ULONG ReadTotalTimeoutConstant = kDefaultReadTotalTimeoutConstantMs;
    ULONG ReadTotalTimeoutMultiplier = kDefaultReadTotalTimeoutMultiplierMs;
    ULONG WriteTotalTimeoutConstant = kDefaultWriteTotalTimeoutConstantMs;
    ULONG WriteTotalTimeoutMultiplier = kDefaultWriteTotalTimeoutMultiplierMs;
    ULONG ControlHandShake = 0;  // SERIAL_CTS_HANDSHAKE and SERIAL_DSR_HANDSHAKE are acted on
    ULONG FlowReplace = 0;
    ULONG rxQueueSize = kDefaultQueueSize;  // the receive ring's size, unless a restore or a failed resize changed it
    ULONG txQueueSize = kDefaultQueueSize;
    UCHAR parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    UCHAR stopBits = 0;  // 0 one, 1 one and a half, 2 two
    UCHAR wordLength = kDefaultWordLength;
    UCHAR EofChar = 0;  // EofChar, ErrorChar and EventChar raise SERIAL_EV_RXFLAG
    UCHAR ErrorChar = 0;
    UCHAR BreakChar = 0;
    UCHAR EventChar = 0;
    UCHAR XonChar = 0;
    UCHAR XoffChar = 0;
    ULONG ReceivedCount = 0;     // bytes delivered by reads finished through the read queue
    ULONG TransmittedCount = 0;  // bytes reported by finished writes and immediate characters
    // The device's faults as a line's: an answer transfer rejected as
    // malformed counts as a framing error, data lost either way (a command
    // the device refused, unsent bytes dropped when it went) as an overrun.
    // A full ring never overflows (the data waits in the link) and there is
    // no parity: those two stay 0.
    ULONG FrameErrorCount = 0;
    ULONG SerialOverrunErrorCount = 0;
    ULONG BufferOverrunErrorCount = 0;
    ULONG ParityErrorCount = 0;
    ULONG errors = 0;  // SERIAL_ERROR_FRAMING and _OVERRUN since the last IOCTL_SERIAL_GET_COMMSTATUS

    // The time-out fields as the platform's structure: the one source of
    // the queues' time-outs and of the read mode derived from them.
    SERIAL_TIMEOUTS Timeouts() const
    {
        return {ReadIntervalTimeout, ReadTotalTimeoutMultiplier, ReadTotalTimeoutConstant, WriteTotalTimeoutMultiplier,
                WriteTotalTimeoutConstant};
    }
    void SetTimeouts(const SERIAL_TIMEOUTS& timeouts)
    {
        ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
        ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
        ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
        WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
        WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
    }
};
