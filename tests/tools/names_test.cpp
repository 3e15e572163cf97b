// Statuses and Win32 errors in messages: the number beside the name the
// platform's headers give it.
#include "host/core/status_text.h"
#include "tools/win32_errors.h"

#include <gtest/gtest.h>

namespace {

// A known code is printed as its number with the name in parentheses, an unknown one as the number
// alone. Statuses appear as eight hexadecimal digits, Win32 errors in decimal.
TEST(Names, StatusesAndWin32ErrorsCarryTheirNames)
{
    EXPECT_EQ(host::StatusText(STATUS_SUCCESS), "0x00000000 (STATUS_SUCCESS)") << "the first of two names for 0";
    EXPECT_EQ(host::StatusText(STATUS_UNSUCCESSFUL), "0xC0000001 (STATUS_UNSUCCESSFUL)");
    EXPECT_EQ(host::StatusText(STATUS_IO_TIMEOUT), "0xC00000B5 (STATUS_IO_TIMEOUT)");
    // The cast is needed because the literal is unsigned and too large for the signed NTSTATUS;
    // the bits stay the same.
    EXPECT_EQ(host::StatusText(static_cast<NTSTATUS>(0xC0FFEE00)), "0xC0FFEE00") << "an unknown one as its number";
    EXPECT_EQ(tools::Win32ErrorText(87), "Win32 error 87 (ERROR_INVALID_PARAMETER)");
    EXPECT_EQ(tools::Win32ErrorText(1617), "Win32 error 1617 (ERROR_DEVICE_REMOVED)");
    EXPECT_EQ(tools::Win32ErrorText(0), "Win32 error 0 (ERROR_SUCCESS)");
    EXPECT_EQ(tools::Win32ErrorText(99999), "Win32 error 99999");
}

}  // namespace
