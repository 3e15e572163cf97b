// The product's COM port as common terminal programs drive it
// (tests/support/terminal_program.h), and a clean close.
#include "tests/serial/port/port_fixture.h"
#include "tests/support/terminal_program.h"

#include "usbsim/com_client.h"

#include <string>

namespace controltest {
namespace {

using TerminalProgramTest = porttest::PortTest;

TEST_F(TerminalProgramTest, TalksToTheInstrumentAndClosesCleanly)
{
    Plug();
    const std::vector<std::u16string> names = usbsim::SerialCommNames();
    ASSERT_EQ(names.size(), 1u);
    const std::u16string path = u"\\\\.\\" + names[0];
    HANDLE port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);

    ASSERT_NO_FATAL_FAILURE(testsupport::SetUpLineAsATerminal(port));
    DCB back{};
    back.DCBlength = sizeof back;
    ASSERT_TRUE(GetCommState(port, &back));
    EXPECT_EQ(back.BaudRate, DWORD(CBR_115200));
    EXPECT_EQ(back.ByteSize, 8);
    EXPECT_EQ(back.Parity, NOPARITY);
    EXPECT_EQ(back.StopBits, ONESTOPBIT);
    EXPECT_EQ(back.fDtrControl, DWORD(DTR_CONTROL_ENABLE));
    EXPECT_EQ(back.fRtsControl, DWORD(RTS_CONTROL_ENABLE));
    DWORD modem = 0;
    ASSERT_TRUE(GetCommModemStatus(port, &modem));

    testsupport::TerminalReader reader(port);
    ASSERT_NO_FATAL_FAILURE(testsupport::WriteAll(port, "*IDN?\n"));
    ASSERT_TRUE(reader.WaitForLine());
    EXPECT_EQ(reader.Received(), "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");

    // An empty mask ends the reader's wait with no event, and its next wait is refused.
    ASSERT_TRUE(SetCommMask(port, 0));
    EXPECT_GE(reader.Join(), 1);
    ASSERT_TRUE(CloseHandle(port));
}

}  // namespace
}  // namespace controltest
