// A serial client's termios as the line settings a Windows program gives
// the port, and its flushes as purges.
#include "tools/termios_dcb.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

termios Line(speed_t speed, tcflag_t cflag, tcflag_t iflag = 0)
{
    termios t{};
    cfmakeraw(&t);
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS)) | cflag;
    t.c_iflag |= iflag;
    cfsetspeed(&t, speed);
    return t;
}

TEST(TermiosDcb, LineSettingsBecomeTheDcbs)
{
    const struct {
        termios line;
        std::string shown;
        BYTE parity;
    } cases[] = {
        {Line(B9600, CS8), "9600 8N1", NOPARITY},
        {Line(B115200, CS7 | PARENB), "115200 7E1", EVENPARITY},
        {Line(B19200, CS7 | PARENB | PARODD | CSTOPB), "19200 7O2", ODDPARITY},
        {Line(B1200, CS5 | PARENB | PARODD | CMSPAR), "1200 5M1", MARKPARITY},
        {Line(B4800, CS6 | PARENB | CMSPAR), "4800 6S1", SPACEPARITY},
        {Line(B921600, CS8 | CRTSCTS), "921600 8N1, RTS/CTS", NOPARITY},
        {Line(B57600, CS8, IXON | IXOFF), "57600 8N1, XON/XOFF", NOPARITY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        DCB dcb = {};
        dcb.XonChar = 0x11;  // kept
        ASSERT_TRUE(tools::ApplyTermios(c.line, &dcb));
        EXPECT_EQ(tools::DescribeLine(dcb), c.shown);
        EXPECT_EQ(dcb.Parity, c.parity);
        EXPECT_EQ(dcb.fParity, c.parity != NOPARITY);
        EXPECT_EQ(dcb.XonChar, 0x11);
    }
    // A refused termios must leave the DCB as it was, here at 9600.
    DCB dcb = {};
    dcb.BaudRate = 9600;
    EXPECT_FALSE(tools::ApplyTermios(Line(B0, CS8), &dcb)) << "a hang-up is no baud rate";
    EXPECT_EQ(dcb.BaudRate, 9600u);
}

TEST(TermiosDcb, ACustomRateIsPassedOnWithItsNumber)
{
    // As pyserial sets a rate without a B-constant: termios2 with BOTHER.
    struct KernelTermios2 {
        tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
        cc_t c_line;
        cc_t c_cc[19];
        speed_t c_ispeed, c_ospeed;
    } t2{};
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(ioctl(master, _IOR('T', 0x2A, KernelTermios2), &t2), 0);
    t2.c_cflag = (t2.c_cflag & ~tcflag_t(0010017)) | 0010000;  // CBAUD cleared, BOTHER
    t2.c_ispeed = t2.c_ospeed = 250000;
    ASSERT_EQ(ioctl(master, _IOW('T', 0x2B, KernelTermios2), &t2), 0);  // TCSETS2
    termios t{};
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_EQ(tools::OtherBaudRate(master), 250000u);
    DCB dcb = {};
    ASSERT_TRUE(tools::ApplyTermios(t, &dcb, tools::OtherBaudRate(master)));
    EXPECT_EQ(dcb.BaudRate, 250000u);
    close(master);
}

TEST(TermiosDcb, OnlyLineChangesCount)
{
    const termios base = Line(B9600, CS8);
    // Echo is a local flag that never reaches the wire.
    termios echo = base;
    echo.c_lflag |= ECHO;
    EXPECT_FALSE(tools::LineSettingsDiffer(base, echo));
    EXPECT_TRUE(tools::LineSettingsDiffer(base, Line(B19200, CS8)));
    EXPECT_TRUE(tools::LineSettingsDiffer(base, Line(B9600, CS7)));
    EXPECT_TRUE(tools::LineSettingsDiffer(base, Line(B9600, CS8, IXON)));
}

TEST(TermiosDcb, FlushesBecomePurges)
{
    EXPECT_EQ(tools::PurgeFlags(TIOCPKT_FLUSHREAD), DWORD(PURGE_RXCLEAR | PURGE_RXABORT));
    EXPECT_EQ(tools::PurgeFlags(TIOCPKT_FLUSHWRITE), DWORD(PURGE_TXCLEAR | PURGE_TXABORT));
    EXPECT_EQ(tools::PurgeFlags(TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE),
              DWORD(PURGE_RXCLEAR | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_TXABORT));
    EXPECT_EQ(tools::PurgeFlags(TIOCPKT_STOP), 0u);
}

}  // namespace
