// Bounded wide formatting: the device names "\Device\" + base + number and
// the DOS names "\DosDevices\" + port name are built with it.
#include "frame/wide_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

std::u16string Text(const WCHAR* buffer)
{
    return std::u16string(buffer);
}

struct FormatCase {
    const char* what;
    ULONG capacity;
    NTSTATUS status;
    std::u16string expected;
};

// The full name has 8 + 8 + 2 = 18 characters and needs a capacity of 19. A smaller capacity n
// keeps the first n - 1 characters: 18 keeps 17 and loses the last digit, 12 keeps 11 and ends in
// "zor".
TEST(WideFormat, DeviceNameAtEachCapacity)
{
    const FormatCase cases[] = {
        {"fits with room", 64, STATUS_SUCCESS, u"\\Device\\zorvport12"},
        {"fits exactly with its terminator", 19, STATUS_SUCCESS, u"\\Device\\zorvport12"},
        {"one short: last digit cut", 18, STATUS_BUFFER_OVERFLOW, u"\\Device\\zorvport1"},
        {"cut inside the second string", 12, STATUS_BUFFER_OVERFLOW, u"\\Device\\zor"},
        {"room for the terminator only", 1, STATUS_BUFFER_OVERFLOW, u""},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.what);
        WCHAR buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(c.status, FormatWide(buffer, c.capacity, WIDE("%s%s%d"), WIDE("\\Device\\"), WIDE("zorvport"), 12));
        EXPECT_EQ(c.expected, Text(buffer));
        // Nothing is written past the capacity.
        for (ULONG i = c.capacity; i < 64; i++) {
            ASSERT_EQ(u'#', buffer[i]) << "index " << i;
        }
    }
}

TEST(WideFormat, Numbers)
{
    struct NumberCase {
        const WCHAR* format;
        LONG value;
        std::u16string expected;
    };
    // INT_MIN is listed because its magnitude, 2147483648, does not fit a LONG, so simply negating
    // it would overflow. With %u the bits of -1 are read as unsigned, giving 4294967295.
    const NumberCase cases[] = {
        {WIDE("%d"), 0, u"0"},
        {WIDE("%d"), 255, u"255"},
        {WIDE("%d"), -7, u"-7"},
        {WIDE("%d"), INT_MIN, u"-2147483648"},
        {WIDE("%d"), INT_MAX, u"2147483647"},
        {WIDE("%u"), -1, u"4294967295"},
        {WIDE("COM%u!"), 3, u"COM3!"},
    };
    for (const NumberCase& c : cases) {
        WCHAR buffer[32];
        EXPECT_EQ(STATUS_SUCCESS, FormatWide(buffer, 32, c.format, c.value));
        EXPECT_EQ(c.expected, Text(buffer));
    }
    WCHAR buffer[32];
    // An argument that is already unsigned and lies above INT_MAX.
    EXPECT_EQ(STATUS_SUCCESS, FormatWide(buffer, 32, WIDE("%u"), static_cast<ULONG>(4000000000U)));
    EXPECT_EQ(u"4000000000", Text(buffer));
}

TEST(WideFormat, DosNameAndLiteralPercent)
{
    WCHAR buffer[128];
    EXPECT_EQ(STATUS_SUCCESS, FormatWide(buffer, 128, WIDE("%s%s"), WIDE("\\DosDevices\\"), WIDE("COM7")));
    EXPECT_EQ(u"\\DosDevices\\COM7", Text(buffer));
    // Reuses the buffer, so the terminator matters: without it the text would read on into the
    // rest of the longer DOS name.
    EXPECT_EQ(STATUS_SUCCESS, FormatWide(buffer, 128, WIDE("100%%")));
    EXPECT_EQ(u"100%", Text(buffer));
}

TEST(WideFormat, RefusesWhatItCannotFormatSafely)
{
    struct BadCase {
        const char* what;
        // A function per row, because each bad call has its own number and types of arguments and
        // these must reach FormatWide unchanged.
        NTSTATUS (*format)(WCHAR* buffer);
    };
    const BadCase cases[] = {
        {"string for %d", [](WCHAR* b) { return FormatWide(b, 32, WIDE("%d"), WIDE("x")); }},
        {"number for %s", [](WCHAR* b) { return FormatWide(b, 32, WIDE("%s"), 5); }},
        {"null string", [](WCHAR* b) { return FormatWide(b, 32, WIDE("%s"), static_cast<PCWSTR>(nullptr)); }},
        {"missing argument", [](WCHAR* b) { return FormatWide(b, 32, WIDE("%s%d"), WIDE("x")); }},
        {"surplus argument", [](WCHAR* b) { return FormatWide(b, 32, WIDE("%s"), WIDE("x"), 1); }},
        {"unknown conversion", [](WCHAR* b) { return FormatWide(b, 32, WIDE("%x"), 1); }},
        {"lone percent at the end", [](WCHAR* b) { return FormatWide(b, 32, WIDE("ab%")); }},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        WCHAR buffer[32];
        // Leaves no zero in the buffer, so the length check below passes only if FormatWide
        // terminated it despite the error.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(STATUS_INVALID_PARAMETER, c.format(buffer));
        // Still terminated within the buffer.
        EXPECT_LT(Text(buffer).size(), 32u);
    }
}

TEST(WideFormat, ZeroCapacityWritesNothing)
{
    // With no room even for a terminator, the buffer must stay as it was. It holds no zero, so the
    // element is compared directly and not through Text.
    WCHAR buffer[1] = {u'#'};
    EXPECT_EQ(STATUS_INVALID_PARAMETER, FormatWide(buffer, 0, WIDE("%s"), WIDE("x")));
    EXPECT_EQ(u'#', buffer[0]);
}

}  // namespace
