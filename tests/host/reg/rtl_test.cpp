// GUID parsing and the counted-string routines' buffer limits.
#include "reg_fixture.h"

using namespace regtest;

namespace {

struct GuidCase {
    const char* what;
    std::u16string text;
    NTSTATUS status;
};

class GuidFromString : public ::testing::TestWithParam<GuidCase> {};

TEST_P(GuidFromString, OnlyTheBraceFormIsAccepted)
{
    const GuidCase& c = GetParam();
    UNICODE_STRING text{static_cast<USHORT>(c.text.size() * 2), static_cast<USHORT>(c.text.size() * 2),
                        const_cast<char16_t*>(c.text.data())};
    GUID guid{0xAAAAAAAA, 0xAAAA, 0xAAAA, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};
    const GUID untouched = guid;
    ASSERT_EQ(RtlGUIDFromString(&text, &guid), c.status);
    if (c.status == STATUS_SUCCESS) {
        const GUID comPort = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
        EXPECT_TRUE(IsEqualGUID(guid, comPort));
    } else {
        EXPECT_TRUE(IsEqualGUID(guid, untouched));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, GuidFromString,
    ::testing::Values(GuidCase{"upper", u"{86E0D1E0-8089-11D0-9CE4-08003E301F73}", STATUS_SUCCESS},
                      GuidCase{"lower", u"{86e0d1e0-8089-11d0-9ce4-08003e301f73}", STATUS_SUCCESS},
                      GuidCase{"no_braces", u"86E0D1E0-8089-11D0-9CE4-08003E301F73", STATUS_INVALID_PARAMETER},
                      GuidCase{"trailing_text", u"{86E0D1E0-8089-11D0-9CE4-08003E301F73}x", STATUS_INVALID_PARAMETER},
                      GuidCase{"bad_digit", u"{86E0D1E0-8089-11D0-9CE4-08003E301F7G}", STATUS_INVALID_PARAMETER},
                      GuidCase{"dash_moved", u"{86E0D1E-08089-11D0-9CE4-08003E301F73}", STATUS_INVALID_PARAMETER},
                      GuidCase{"space", u"{86E0D1E0-8089-11D0-9CE4 08003E301F73}", STATUS_INVALID_PARAMETER},
                      GuidCase{"empty", u"", STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(CountedStrings, AppendsStopAtMaximumLengthAndTerminateOnlyWhenRoomIsLeft)
{
    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    UNICODE_STRING name{0, 12, buffer};  // room for six characters, no more
    EXPECT_EQ(RtlAppendUnicodeToString(&name, u"COM"), STATUS_SUCCESS);
    EXPECT_EQ(buffer[3], 0);  // terminated: there was room
    EXPECT_EQ(RtlAppendUnicodeToString(&name, u"1234"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(name), u"COM");  // unchanged
    UNICODE_STRING digits = Counted(u"123");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&name, &digits), STATUS_SUCCESS);
    EXPECT_EQ(Text(name), u"COM123");
    EXPECT_EQ(buffer[6], u'#');  // full: no terminator written past MaximumLength

    WCHAR small[4];
    UNICODE_STRING copy{0, sizeof small, small};
    UNICODE_STRING source = Counted(u"\\DosDevices\\COM3");
    RtlCopyUnicodeString(&copy, &source);
    EXPECT_EQ(Text(copy), u"\\Dos");  // cut to the destination's capacity
}

TEST(CountedStrings, EqualityAndInitialisation)
{
    UNICODE_STRING a = Counted(u"\\Device\\ZorvPort0");
    UNICODE_STRING b = Counted(u"\\device\\zorvport0");
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_EQ(a.Length, 34u);
    EXPECT_EQ(a.MaximumLength, 36u);
    UNICODE_STRING none = Counted(nullptr);
    EXPECT_EQ(none.Length, 0u);
    EXPECT_EQ(none.MaximumLength, 0u);
    EXPECT_EQ(RtlCompareMemory("abcd", "abXd", 4), 2u);
}

}  // namespace
