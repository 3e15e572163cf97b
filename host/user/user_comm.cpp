// The comm functions of serial programs, built on DeviceIoControl as the
// platform's own are: each sends the IOCTL_SERIAL_* requests the platform
// sends for it, in its order, and fails with the error of the first request
// that fails. Every request is waited for, also on a handle opened with
// FILE_FLAG_OVERLAPPED (through an event of the call's own), except a
// WaitCommEvent given an OVERLAPPED, which is the caller's to wait for.
#include "host/user/host_user.h"
#include "host/user/win32.h"

#include <cstring>

namespace {

using host::user::FailWithError;

// One request, waited for.
BOOL Control(HANDLE handle, ULONG code, const void* input, DWORD inputLength, void* output, DWORD outputLength)
{
    std::shared_ptr<host::user::UserFile> file = host::user::LookUp<host::user::UserFile>(handle);
    if (!file) {
        return FailWithError(ERROR_INVALID_HANDLE);
    }
    const bool overlapped = file->overlapped;
    file.reset();
    DWORD bytes = 0;
    BOOL done;
    if (!overlapped) {
        done =
            DeviceIoControl(handle, code, const_cast<void*>(input), inputLength, output, outputLength, &bytes, nullptr);
    } else {
        OVERLAPPED own{};
        own.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        done = DeviceIoControl(handle, code, const_cast<void*>(input), inputLength, output, outputLength, &bytes, &own);
        if (!done && GetLastError() == ERROR_IO_PENDING) {
            done = GetOverlappedResult(handle, &own, &bytes, TRUE);
        }
        const DWORD error = GetLastError();
        CloseHandle(own.hEvent);
        SetLastError(error);
    }
    return done;
}

BOOL Send(HANDLE handle, ULONG code)
{
    return Control(handle, code, nullptr, 0, nullptr, 0);
}

template <class T>
BOOL SendIn(HANDLE handle, ULONG code, const T& input)
{
    return Control(handle, code, &input, sizeof input, nullptr, 0);
}

template <class T>
BOOL Receive(HANDLE handle, ULONG code, T* output)
{
    return Control(handle, code, nullptr, 0, output, sizeof *output);
}

// A ULONG the driver returns, into the caller's DWORD; written only on success.
BOOL ReceiveWord(HANDLE handle, ULONG code, LPDWORD result)
{
    if (result == nullptr) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    ULONG word = 0;
    if (!Receive(handle, code, &word)) {
        return FALSE;
    }
    *result = word;
    return TRUE;
}

// ---------------------------------------------------------------- the DCB
// The four settings a DCB stands for.
struct LineSettings {
    SERIAL_BAUD_RATE baud{};
    SERIAL_LINE_CONTROL line{};
    SERIAL_CHARS chars{};
    SERIAL_HANDFLOW handflow{};
};

// In the order GetCommState reads them.
BOOL ReadLineSettings(HANDLE handle, LineSettings* settings)
{
    return Receive(handle, IOCTL_SERIAL_GET_BAUD_RATE, &settings->baud) &&
           Receive(handle, IOCTL_SERIAL_GET_LINE_CONTROL, &settings->line) &&
           Receive(handle, IOCTL_SERIAL_GET_CHARS, &settings->chars) &&
           Receive(handle, IOCTL_SERIAL_GET_HANDFLOW, &settings->handflow);
}

// The DTR and RTS lines follow their control mode when it is enable or
// disable; in a handshake mode (and RTS toggle) the driver moves them. The
// baud rate first, the lines before the line control, hand-flow last.
BOOL WriteLineSettings(HANDLE handle, const LineSettings& settings)
{
    const ULONG dtr = settings.handflow.ControlHandShake & SERIAL_DTR_MASK;
    const ULONG rts = settings.handflow.FlowReplace & SERIAL_RTS_MASK;
    auto line = [&](ULONG mode, ULONG enable, ULONG set, ULONG clear) {
        if (mode == 0) {
            return Send(handle, clear);
        }
        return mode == enable ? Send(handle, set) : TRUE;
    };
    return SendIn(handle, IOCTL_SERIAL_SET_BAUD_RATE, settings.baud) &&
           line(rts, SERIAL_RTS_CONTROL, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_RTS) &&
           line(dtr, SERIAL_DTR_CONTROL, IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR) &&
           SendIn(handle, IOCTL_SERIAL_SET_LINE_CONTROL, settings.line) &&
           SendIn(handle, IOCTL_SERIAL_SET_CHARS, settings.chars) &&
           SendIn(handle, IOCTL_SERIAL_SET_HANDFLOW, settings.handflow);
}

// fBinary is always set: the driver knows no other mode. fParity has no
// field of its own; it is reported set while a parity is configured.
void ToDcb(const LineSettings& settings, DCB* dcb)
{
    const ULONG shake = settings.handflow.ControlHandShake;
    const ULONG flow = settings.handflow.FlowReplace;
    std::memset(dcb, 0, sizeof *dcb);
    dcb->DCBlength = sizeof *dcb;
    dcb->BaudRate = settings.baud.BaudRate;
    dcb->fBinary = TRUE;
    dcb->fParity = settings.line.Parity != NO_PARITY;
    dcb->fOutxCtsFlow = (shake & SERIAL_CTS_HANDSHAKE) != 0;
    dcb->fOutxDsrFlow = (shake & SERIAL_DSR_HANDSHAKE) != 0;
    dcb->fDtrControl = shake & SERIAL_DTR_MASK;  // SERIAL_DTR_CONTROL is DTR_CONTROL_ENABLE, ..._HANDSHAKE likewise
    dcb->fDsrSensitivity = (shake & SERIAL_DSR_SENSITIVITY) != 0;
    dcb->fAbortOnError = (shake & SERIAL_ERROR_ABORT) != 0;
    dcb->fTXContinueOnXoff = (flow & SERIAL_XOFF_CONTINUE) != 0;
    dcb->fOutX = (flow & SERIAL_AUTO_TRANSMIT) != 0;
    dcb->fInX = (flow & SERIAL_AUTO_RECEIVE) != 0;
    dcb->fErrorChar = (flow & SERIAL_ERROR_CHAR) != 0;
    dcb->fNull = (flow & SERIAL_NULL_STRIPPING) != 0;
    dcb->fRtsControl = (flow & SERIAL_RTS_MASK) >> 6;  // control 1, handshake 2, toggle 3, as RTS_CONTROL_*
    dcb->XonLim = static_cast<WORD>(settings.handflow.XonLimit);
    dcb->XoffLim = static_cast<WORD>(settings.handflow.XoffLimit);
    dcb->ByteSize = settings.line.WordLength;
    dcb->Parity = settings.line.Parity;
    dcb->StopBits = settings.line.StopBits;
    dcb->XonChar = static_cast<char>(settings.chars.XonChar);
    dcb->XoffChar = static_cast<char>(settings.chars.XoffChar);
    dcb->ErrorChar = static_cast<char>(settings.chars.ErrorChar);
    dcb->EofChar = static_cast<char>(settings.chars.EofChar);
    dcb->EvtChar = static_cast<char>(settings.chars.EventChar);
}

// The DCB has no break character: the one the driver holds is kept.
LineSettings FromDcb(const DCB& dcb, UCHAR breakChar)
{
    LineSettings settings;
    settings.baud.BaudRate = dcb.BaudRate;
    settings.line.StopBits = dcb.StopBits;
    settings.line.Parity = dcb.Parity;
    settings.line.WordLength = dcb.ByteSize;
    settings.chars.EofChar = static_cast<UCHAR>(dcb.EofChar);
    settings.chars.ErrorChar = static_cast<UCHAR>(dcb.ErrorChar);
    settings.chars.BreakChar = breakChar;
    settings.chars.EventChar = static_cast<UCHAR>(dcb.EvtChar);
    settings.chars.XonChar = static_cast<UCHAR>(dcb.XonChar);
    settings.chars.XoffChar = static_cast<UCHAR>(dcb.XoffChar);
    ULONG& shake = settings.handflow.ControlHandShake;
    shake = dcb.fDtrControl;
    shake |= dcb.fOutxCtsFlow ? SERIAL_CTS_HANDSHAKE : 0;
    shake |= dcb.fOutxDsrFlow ? SERIAL_DSR_HANDSHAKE : 0;
    shake |= dcb.fDsrSensitivity ? SERIAL_DSR_SENSITIVITY : 0;
    shake |= dcb.fAbortOnError ? SERIAL_ERROR_ABORT : 0;
    ULONG& flow = settings.handflow.FlowReplace;
    flow = static_cast<ULONG>(dcb.fRtsControl) << 6;
    flow |= dcb.fOutX ? SERIAL_AUTO_TRANSMIT : 0;
    flow |= dcb.fInX ? SERIAL_AUTO_RECEIVE : 0;
    flow |= dcb.fErrorChar ? SERIAL_ERROR_CHAR : 0;
    flow |= dcb.fNull ? SERIAL_NULL_STRIPPING : 0;
    flow |= dcb.fTXContinueOnXoff ? SERIAL_XOFF_CONTINUE : 0;
    settings.handflow.XonLimit = dcb.XonLim;
    settings.handflow.XoffLimit = dcb.XoffLim;
    return settings;
}

// EscapeCommFunction's functions.
struct Escape {
    DWORD function;
    ULONG code;
};
constexpr Escape kEscapes[] = {
    {SETXOFF, IOCTL_SERIAL_SET_XOFF},       {SETXON, IOCTL_SERIAL_SET_XON},
    {SETRTS, IOCTL_SERIAL_SET_RTS},         {CLRRTS, IOCTL_SERIAL_CLR_RTS},
    {SETDTR, IOCTL_SERIAL_SET_DTR},         {CLRDTR, IOCTL_SERIAL_CLR_DTR},
    {RESETDEV, IOCTL_SERIAL_RESET_DEVICE},  {SETBREAK, IOCTL_SERIAL_SET_BREAK_ON},
    {CLRBREAK, IOCTL_SERIAL_SET_BREAK_OFF},
};

// ClearCommError's error bits from the driver's.
struct ErrorBit {
    ULONG serial;
    DWORD comm;
};
constexpr ErrorBit kErrorBits[] = {
    {SERIAL_ERROR_QUEUEOVERRUN, CE_RXOVER}, {SERIAL_ERROR_OVERRUN, CE_OVERRUN}, {SERIAL_ERROR_PARITY, CE_RXPARITY},
    {SERIAL_ERROR_FRAMING, CE_FRAME},       {SERIAL_ERROR_BREAK, CE_BREAK},
};

}  // namespace

BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue)
{
    SERIAL_QUEUE_SIZE sizes{dwInQueue, dwOutQueue};
    return SendIn(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, sizes);
}

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB)
{
    if (lpDCB == nullptr) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    LineSettings settings;
    if (!ReadLineSettings(hFile, &settings)) {
        return FALSE;
    }
    ToDcb(settings, lpDCB);
    return TRUE;
}

// Reads the settings first (GetCommState's four requests), then writes the
// new ones; when one is refused, the settings read are written back, so a
// refused line control does not leave a new baud rate behind, and the call
// fails with the refusal's error. A DTR control of 3 is no mode at all and is
// refused before any request.
BOOL SetCommState(HANDLE hFile, LPDCB lpDCB)
{
    if (lpDCB == nullptr || lpDCB->fDtrControl > DTR_CONTROL_HANDSHAKE) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    LineSettings old;
    if (!ReadLineSettings(hFile, &old)) {
        return FALSE;
    }
    if (WriteLineSettings(hFile, FromDcb(*lpDCB, old.chars.BreakChar))) {
        return TRUE;
    }
    const DWORD error = GetLastError();
    WriteLineSettings(hFile, old);
    SetLastError(error);
    return FALSE;
}

BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    if (lpCommTimeouts == nullptr) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    SERIAL_TIMEOUTS timeouts{};
    if (!Receive(hFile, IOCTL_SERIAL_GET_TIMEOUTS, &timeouts)) {
        return FALSE;
    }
    lpCommTimeouts->ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
    lpCommTimeouts->ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
    lpCommTimeouts->ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
    lpCommTimeouts->WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
    lpCommTimeouts->WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    if (lpCommTimeouts == nullptr) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    SERIAL_TIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = lpCommTimeouts->ReadIntervalTimeout;
    timeouts.ReadTotalTimeoutMultiplier = lpCommTimeouts->ReadTotalTimeoutMultiplier;
    timeouts.ReadTotalTimeoutConstant = lpCommTimeouts->ReadTotalTimeoutConstant;
    timeouts.WriteTotalTimeoutMultiplier = lpCommTimeouts->WriteTotalTimeoutMultiplier;
    timeouts.WriteTotalTimeoutConstant = lpCommTimeouts->WriteTotalTimeoutConstant;
    return SendIn(hFile, IOCTL_SERIAL_SET_TIMEOUTS, timeouts);
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags)
{
    const ULONG mask = dwFlags;
    return SendIn(hFile, IOCTL_SERIAL_PURGE, mask);
}

// Both results are optional.
BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat)
{
    SERIAL_STATUS status{};
    if (!Receive(hFile, IOCTL_SERIAL_GET_COMMSTATUS, &status)) {
        return FALSE;
    }
    if (lpErrors != nullptr) {
        *lpErrors = 0;
        for (const ErrorBit& bit : kErrorBits) {
            *lpErrors |= (status.Errors & bit.serial) ? bit.comm : 0;
        }
    }
    if (lpStat != nullptr) {
        std::memset(lpStat, 0, sizeof *lpStat);
        lpStat->fCtsHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_CTS) != 0;
        lpStat->fDsrHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_DSR) != 0;
        lpStat->fRlsdHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_DCD) != 0;
        lpStat->fXoffHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_XON) != 0;
        lpStat->fXoffSent = (status.HoldReasons & SERIAL_TX_WAITING_XOFF_SENT) != 0;
        lpStat->fEof = status.EofReceived != 0;
        lpStat->fTxim = status.WaitForImmediate != 0;
        lpStat->cbInQue = status.AmountInInQueue;
        lpStat->cbOutQue = status.AmountInOutQueue;
    }
    return TRUE;
}

// The modem status register as the driver reports it; MS_* test its line bits.
BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat)
{
    return ReceiveWord(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, lpModemStat);
}

BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask)
{
    const ULONG mask = dwEvtMask;
    return SendIn(hFile, IOCTL_SERIAL_SET_WAIT_MASK, mask);
}

BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask)
{
    return ReceiveWord(hFile, IOCTL_SERIAL_GET_WAIT_MASK, lpEvtMask);
}

// With an OVERLAPPED the wait may end later (FALSE, ERROR_IO_PENDING): the
// events are written to *lpEvtMask when it completes, and the caller's
// event or GetOverlappedResult tells when.
BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped)
{
    if (lpEvtMask == nullptr) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    if (lpOverlapped == nullptr) {
        return Control(hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof *lpEvtMask);
    }
    DWORD bytes = 0;
    return DeviceIoControl(hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof *lpEvtMask, &bytes,
                           lpOverlapped);
}

BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc)
{
    for (const Escape& escape : kEscapes) {
        if (escape.function == dwFunc) {
            return Send(hFile, escape.code);
        }
    }
    return FailWithError(ERROR_INVALID_PARAMETER);
}

BOOL TransmitCommChar(HANDLE hFile, char cChar)
{
    return SendIn(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, cChar);
}

// A caller that sets dwProvSpec1 to COMMPROP_INITIALIZED gives a larger
// buffer in wPacketLength, for a provider's own data after the structure.
BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp)
{
    if (lpCommProp == nullptr) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    DWORD length = sizeof *lpCommProp;
    if (lpCommProp->dwProvSpec1 == COMMPROP_INITIALIZED && lpCommProp->wPacketLength > length) {
        length = lpCommProp->wPacketLength;
    }
    return Control(hFile, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, lpCommProp, length);
}

BOOL SetCommBreak(HANDLE hFile)
{
    return Send(hFile, IOCTL_SERIAL_SET_BREAK_ON);
}

BOOL ClearCommBreak(HANDLE hFile)
{
    return Send(hFile, IOCTL_SERIAL_SET_BREAK_OFF);
}
