// The emulated modem lines and the events received data raises, as pure
// functions of the line word and of the receive ring.
#include "serial/modem_lines.h"
#include "serial/receive_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ModemStatus, ReportsEachChangeOnceFromTheLineWord)
{
    // Device started with DefaultLineState 0xB3, read twice, then unplugged
    // (line word 0), read twice.
    const struct {
        ULONG lineState;
        ULONG expected;
    } reads[] = {{0xB3, 0xBB}, {0xB3, 0xB0}, {0, 0x0B}, {0, 0x00}};
    ULONG last = 0;
    for (const auto& read : reads) {
        last = ModemStatus(read.lineState, last);
        EXPECT_EQ(last, read.expected) << std::hex << read.lineState;
    }
    EXPECT_EQ(ModemStatus(SERIAL_RI_STATE, 0), ULONG(SERIAL_MSR_RI | SERIAL_MSR_TERI)) << "RI rising";
    EXPECT_EQ(ModemStatus(0, SERIAL_MSR_RI), ULONG(SERIAL_MSR_TERI)) << "RI falling";
}

TEST(ModemLines, DtrRtsAndTheEventsOfAReturningDevice)
{
    EXPECT_EQ(DtrRtsState(0xB3), 3u);
    EXPECT_EQ(DtrRtsState(0xB1), ULONG(SERIAL_DTR_STATE));
    EXPECT_EQ(DtrRtsState(0xB0), 0u);
    EXPECT_EQ(LineEvents(0xB3), ULONG(SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD));
    EXPECT_EQ(LineEvents(SERIAL_RI_STATE), ULONG(SERIAL_EV_RING));
    EXPECT_EQ(LineEvents(0x03), 0u) << "DTR and RTS raise nothing";
}

TEST(ModemLines, CtsDsrHandshakeHoldsTransmissionWhileItsLineIsOff)
{
    const struct {
        ULONG handShake, lineState;
        bool held;
    } cases[] = {
        {SERIAL_CTS_HANDSHAKE, 0, true},
        {SERIAL_CTS_HANDSHAKE, SERIAL_CTS_STATE, false},
        {SERIAL_DSR_HANDSHAKE, SERIAL_CTS_STATE, true},
        {SERIAL_DSR_HANDSHAKE, SERIAL_DSR_STATE, false},
        {SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE, SERIAL_CTS_STATE, true},
        {SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE, 0xB3, false},
        {0, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TransmitHeld(c.handShake, c.lineState), c.held) << c.handShake << " on " << c.lineState;
    }
}

TEST(ReceiveEvents, CharFlagAndEightyPercentFromDataAndRing)
{
    SERIAL_CHARS none{};
    SERIAL_CHARS eventLf{};
    eventLf.EventChar = 0x0A;
    SERIAL_CHARS errorX{};
    errorX.ErrorChar = 'X';
    const struct {
        const char* name;
        std::string data;
        SERIAL_CHARS chars;
        ULONG ringSize, ringCount;
        ULONG expected;
    } cases[] = {
        {"data", "hello", none, 4096, 0, SERIAL_EV_RXCHAR},
        {"no data", "", eventLf, 4096, 0, 0},
        {"ends in the event char", "1.0\n", eventLf, 4096, 0, SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG},
        {"no flag chars set", std::string("a\0\n", 3), none, 4096, 0, SERIAL_EV_RXCHAR},
        {"the error char", "aXb", errorX, 4096, 0, SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG},
        {"103 of 128", "a", none, 128, 103, SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL},
        {"102 of 128", "a", none, 128, 102, SERIAL_EV_RXCHAR},
        {"full", "", none, 128, 128, SERIAL_EV_RX80FULL},
        {"no ring", "a", none, 0, 0, SERIAL_EV_RXCHAR},
        // Size x 20 (and room x 100) past 32 bits.
        {"a large ring, 90 % full", "a", none, 300000000, 270000000, SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL},
        {"a large ring, two thirds full", "a", none, 300000000, 200000000, SERIAL_EV_RXCHAR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReceiveEvents(reinterpret_cast<const UCHAR*>(c.data.data()), ULONG(c.data.size()), c.chars,
                                c.ringSize, c.ringCount),
                  c.expected)
            << c.name;
    }
}

}  // namespace
