// Settings given to the command, held against the list of values the driver
// reads: what is refused, and what the driver makes of clamped numbers.
#include "tools/settings_check.h"

#include "tmc/link_parameters.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The packet size matters because buffer sizes are rounded down to a multiple of it, so one
// setting can give different results at the two speeds.
constexpr unsigned kHighSpeedPacket = 512;
constexpr unsigned kFullSpeedPacket = 64;

// Stores the number as four raw bytes in the host's order, the form in which registry data is held
// and compared here.
host::RegFileValue Dword(const char16_t* name, ULONG number)
{
    host::RegFileValue value;
    value.name = name;
    value.type = REG_DWORD;
    value.data.resize(sizeof number);
    std::memcpy(value.data.data(), &number, sizeof number);
    return value;
}

// Takes the text by value so that the terminator can be added to a copy. The data size is in bytes
// and includes that terminator: "COM7" becomes five units, or 10 bytes.
host::RegFileValue String(const char16_t* name, std::u16string text)
{
    host::RegFileValue value;
    value.name = name;
    value.type = REG_SZ;
    text.push_back(u'\0');
    value.data.resize(text.size() * sizeof(char16_t));
    std::memcpy(value.data.data(), text.data(), value.data.size());
    return value;
}

TEST(SettingsCheck, TheListIsTheDriversOwn)
{
    // The link's numbers and their defaults as the driver has them.
    const LinkParameters defaults;
    const struct {
        const char* name;
        ULONG value;
    } numbers[] = {{"ReadBufferSize", defaults.readBufferSize},
                   {"WriteBufferSize", defaults.writeBufferSize},
                   {"ReadBufferCount", defaults.readBufferCount},
                   {"WriteBufferCount", defaults.writeBufferCount}};
    for (const auto& number : numbers) {
        const tools::SettingSpec* spec = tools::FindSetting(number.name);
        ASSERT_NE(spec, nullptr) << number.name;
        EXPECT_EQ(spec->type, tools::SettingType::Dword);
        EXPECT_EQ(std::stoul(spec->defaultValue), number.value) << number.name;
    }
    EXPECT_EQ(tools::FindSetting("portname"), tools::FindSetting("PortName")) << "names compare as the registry's";
    EXPECT_EQ(tools::FindSetting("PortName")->type, tools::SettingType::String);
    EXPECT_EQ(tools::FindSetting("ReadBufferSizes"), nullptr);
}

TEST(SettingsCheck, AssignmentsAreParsedOrRefusedWithTheReason)
{
    // The number cases probe the limits of strict parsing. 4294967295 is the largest value a
    // REG_DWORD holds, and one more must be refused and not wrapped to 0. A minus sign, a leading
    // space and trailing letters are refused too, although the C library's strtoul would accept or
    // skip over them. An empty value is allowed for a string but not for a number.
    const struct {
        const char* text;
        bool ok;
        ULONG type;
        std::string error;  // a part of it
    } cases[] = {
        {"ReadBufferSize=4096", true, REG_DWORD, ""},
        {"readbuffersize=0x1000", true, REG_DWORD, ""},
        {"WaitOnClose=4294967295", true, REG_DWORD, ""},
        {"PortName=COM7", true, REG_SZ, ""},
        {"PortName=", true, REG_SZ, ""},
        {"WaitOnClose=4294967296", false, 0, "WaitOnClose takes a number from 0 to 4294967295"},
        {"WaitOnClose=-1", false, 0, "not \"-1\""},
        {"WaitOnClose=12ms", false, 0, "not \"12ms\""},
        {"WaitOnClose=", false, 0, "not \"\""},
        {"WaitOnClose= 5", false, 0, "not \" 5\""},
        {"WaitOnClose", false, 0, "--set takes Name=Value"},
        {"=5", false, 0, "--set takes Name=Value"},
        {"WaitOnClos=5", false, 0, "unknown setting \"WaitOnClos\" (the driver reads: ReadBufferSize, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        host::RegFileValue value;
        std::string error;
        ASSERT_EQ(tools::ParseAssignment(c.text, &value, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(value.type, c.type);
            // A value built from an assignment must also pass the check on stored values, so the
            // two functions have to agree on names and types.
            EXPECT_TRUE(tools::CheckValue(value, &error)) << error;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    host::RegFileValue value;
    std::string error;
    ASSERT_TRUE(tools::ParseAssignment("readbuffersize=0x1000", &value, &error));
    EXPECT_EQ(value.name, u"ReadBufferSize") << "written under the driver's spelling";
    // Only the data bytes are compared, so the name given to the helper does not matter.
    EXPECT_EQ(value.data, Dword(u"x", 0x1000).data);
    ASSERT_TRUE(tools::ParseAssignment("PortName=COM7", &value, &error));
    EXPECT_EQ(value.data, String(u"x", u"COM7").data) << "with its terminator";
}

TEST(SettingsCheck, HardwareKeysOfAFileAreCheckedOtherKeysAreNot)
{
    const std::u16string hardwareKey =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_5A56&PID_0488\\ZS000001\\Device Parameters";
    // The key's path decides whether its values are checked: the unknown name is refused under the
    // hardware key, while "Anything" passes under a software key. A type mismatch is an error and
    // not a conversion, because the driver would silently fall back to its default.
    const struct {
        const char* what;
        std::u16string path;
        host::RegFileValue value;
        std::string error;  // empty: accepted
    } cases[] = {
        {"a number", hardwareKey, Dword(u"ReadBufferSize", 4096), ""},
        {"a string", hardwareKey, String(u"PortName", u"COM4"), ""},
        {"a number as a string", hardwareKey, String(u"ReadBufferSize", u"4096"),
         "\"ReadBufferSize\" must be a number (REG_DWORD); the driver would ignore this one and use its default 1024"},
        {"a string as a number", hardwareKey, Dword(u"PortName", 4), "\"PortName\" must be a string (REG_SZ)"},
        {"an unknown name", hardwareKey, Dword(u"ReadBuferSize", 1), "unknown setting \"ReadBuferSize\""},
        {"any name elsewhere", u"\\Registry\\Machine\\SOFTWARE\\Zorv", Dword(u"Anything", 1), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host::RegFileKey key;
        key.path = c.path;
        key.values = {c.value};
        std::string error;
        EXPECT_EQ(tools::CheckSettingsFile({key}, &error), c.error.empty()) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // The type is left unset, as a removal carries no data. The name is a known one, so only the
    // missing type is being tested.
    host::RegFileValue removal;
    removal.name = u"ReadBufferSize";
    removal.remove = true;
    std::string error;
    EXPECT_TRUE(tools::CheckValue(removal, &error)) << "a removal has no type";
}

TEST(SettingsCheck, ClampedNumbersAreNamedWithTheValueTheDriverUses)
{
    // Sizes are first held within their limits and then rounded down to whole packets. 1000 holds
    // one packet of 512, giving 512, but 15 packets of 64, giving 960. 0 is raised to one packet,
    // and the largest number is cut to 128000, which is 250 packets of 512 and needs no rounding.
    // Counts and the termination type are only held within their range.
    const struct {
        host::RegFileValue value;
        unsigned packetSize;
        std::string note;  // empty: used as given
    } cases[] = {
        {Dword(u"ReadBufferSize", 0), kHighSpeedPacket, "ReadBufferSize=0: the driver uses 512 ("},
        {Dword(u"ReadBufferSize", 0xFFFFFFFF), kHighSpeedPacket, "ReadBufferSize=4294967295: the driver uses 128000 ("},
        {Dword(u"ReadBufferSize", 1000), kHighSpeedPacket, "ReadBufferSize=1000: the driver uses 512 ("},
        {Dword(u"ReadBufferSize", 1000), kFullSpeedPacket, "ReadBufferSize=1000: the driver uses 960 ("},
        {Dword(u"ReadBufferSize", 4096), kHighSpeedPacket, ""},
        {Dword(u"WriteBufferSize", 1), kHighSpeedPacket, "WriteBufferSize=1: the driver uses 512 ("},
        {Dword(u"WriteBufferSize", 1024), kHighSpeedPacket, ""},
        {Dword(u"ReadBufferCount", 0), kHighSpeedPacket, "ReadBufferCount=0: the driver uses 1 (1 to 10)"},
        {Dword(u"WriteBufferCount", 11), kHighSpeedPacket, "WriteBufferCount=11: the driver uses 10 (1 to 10)"},
        {Dword(u"TxTerminationType", 7), kHighSpeedPacket, "TxTerminationType=7: the driver uses 3 (0 to 3)"},
        {Dword(u"WaitOnClose", 0xFFFFFFFF), kHighSpeedPacket, ""},
        {String(u"PortName", u"COM3"), kHighSpeedPacket, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(host::Utf8(c.value.name));
        const std::optional<std::string> note = tools::ClampNote(c.value, c.packetSize);
        if (c.note.empty()) {
            // The message is evaluated only when the check fails, that is when note holds a value,
            // so the dereference never meets an empty optional.
            EXPECT_FALSE(note) << *note;
        } else {
            ASSERT_TRUE(note);
            // rfind with position 0 can match only at the start, so this tests how the note
            // begins. The explanation after the opening parenthesis is left free to change.
            EXPECT_EQ(note->rfind(c.note, 0), 0u) << *note;
        }
    }
}

}  // namespace
