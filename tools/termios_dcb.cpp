#include "tools/termios_dcb.h"

#include <sys/ioctl.h>

namespace tools {

namespace {

struct BaudPair {
    speed_t code;
    DWORD baud;
};

constexpr BaudPair kBauds[] = {
    {B50, 50},         {B75, 75},         {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},       {B300, 300},       {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},   {B115200, 115200}, {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B2000000, 2000000}, {B4000000, 4000000},
};

// These two masks must cover each flag ApplyTermios reads; one left out could change without
// LineSettingsDiffer noticing.
constexpr tcflag_t kLineCflags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
constexpr tcflag_t kLineIflags = IXON | IXOFF;

// The kernel's termios2, which carries a custom rate as a number; glibc's
// termios has no room for it on every version.
struct KernelTermios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
static_assert(sizeof(KernelTermios2) == 44, "the kernel's struct termios2");
constexpr tcflag_t kOtherBaud = 0010000;  // BOTHER
constexpr tcflag_t kBaudBits = 0010017;   // CBAUD

}  // namespace

DWORD OtherBaudRate(int fd)
{
    KernelTermios2 t{};
    if (ioctl(fd, _IOR('T', 0x2A, KernelTermios2), &t) != 0 || (t.c_cflag & kBaudBits) != kOtherBaud) {
        return 0;
    }
    return t.c_ospeed;
}

bool ApplyTermios(const termios& t, DCB* dcb, DWORD otherBaud)
{
    const speed_t speed = cfgetospeed(&t);
    DWORD baud = speed == kOtherBaud ? otherBaud : 0;
    for (const BaudPair& pair : kBauds) {
        if (pair.code == speed) {
            baud = pair.baud;
        }
    }
    if (baud == 0) {
        return false;
    }
    dcb->BaudRate = baud;
    switch (t.c_cflag & CSIZE) {
    case CS5: dcb->ByteSize = 5; break;
    case CS6: dcb->ByteSize = 6; break;
    case CS7: dcb->ByteSize = 7; break;
    default: dcb->ByteSize = 8; break;
    }
    if ((t.c_cflag & PARENB) == 0) {
        dcb->Parity = NOPARITY;
    } else if (t.c_cflag & CMSPAR) {
        dcb->Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    } else {
        dcb->Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    dcb->fParity = dcb->Parity != NOPARITY;
    dcb->StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    const bool hardware = (t.c_cflag & CRTSCTS) != 0;
    dcb->fOutxCtsFlow = hardware;
    dcb->fRtsControl = hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb->fOutX = (t.c_iflag & IXON) != 0;
    dcb->fInX = (t.c_iflag & IXOFF) != 0;
    return true;
}

bool LineSettingsDiffer(const termios& a, const termios& b)
{
    return cfgetospeed(&a) != cfgetospeed(&b) || (a.c_cflag & kLineCflags) != (b.c_cflag & kLineCflags) ||
           (a.c_iflag & kLineIflags) != (b.c_iflag & kLineIflags);
}

std::string DescribeLine(const DCB& dcb)
{
    static const char kParity[] = "NOEMS";
    std::string text = std::to_string(dcb.BaudRate) + " " + std::to_string(dcb.ByteSize) +
                       (dcb.Parity < 5 ? kParity[dcb.Parity] : '?') +
                       (dcb.StopBits == TWOSTOPBITS    ? "2"
                        : dcb.StopBits == ONE5STOPBITS ? "1.5"
                                                       : "1");
    if (dcb.fOutxCtsFlow) {
        text += ", RTS/CTS";
    }
    if (dcb.fOutX || dcb.fInX) {
        text += ", XON/XOFF";
    }
    return text;
}

DWORD PurgeFlags(unsigned char packetControl)
{
    DWORD flags = 0;
    // Both bits can be set in one byte, so the two tests are independent.
    if (packetControl & TIOCPKT_FLUSHREAD) {
        flags |= PURGE_RXCLEAR | PURGE_RXABORT;
    }
    if (packetControl & TIOCPKT_FLUSHWRITE) {
        flags |= PURGE_TXCLEAR | PURGE_TXABORT;
    }
    return flags;
}

}  // namespace tools
