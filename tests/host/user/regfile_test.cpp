// .reg files: what an import leaves in the registry, what an export writes,
// round trips in both formats, and malformed files refused whole with the
// line at fault.
#include "host/reg/host_reg.h"
#include "host/user/host_user.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>

using namespace std::string_literals;

namespace {

constexpr char16_t kSettings[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1AB1&PID_0588\\"
                                 u"DS1ZA0001\\Device Parameters";

// A Version 5 file as the platform's editor writes it, in UTF-16LE.
std::string Utf16File(std::u16string_view text)
{
    std::string bytes = "\xFF\xFE";
    bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
    return bytes;
}

std::u16string Utf16Text(const std::string& bytes)
{
    EXPECT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    std::u16string text((bytes.size() - 2) / 2, u'\0');
    std::memcpy(text.data(), bytes.data() + 2, text.size() * sizeof(char16_t));
    return text;
}

// Every key below path (itself included) with its values, by path relative to it.
using Value = std::tuple<std::u16string, ULONG, std::vector<uint8_t>>;
using Snapshot = std::map<std::u16string, std::vector<Value>>;

void Collect(const std::u16string& path, const std::u16string& relative, Snapshot* out)
{
    for (const host::RegistryValue& value : host::RegistryValues(path)) {
        (*out)[relative].emplace_back(value.name, value.type, value.data);
    }
    (*out)[relative];  // a key without values
    for (const std::u16string& sub : host::RegistrySubkeys(path)) {
        Collect(path + u"\\" + sub, relative + u"\\" + sub, out);
    }
}

Snapshot Take(const std::u16string& path)
{
    Snapshot snapshot;
    if (host::RegistryKeyExists(path)) {
        Collect(path, u"", &snapshot);
    }
    return snapshot;
}

class RegFileTest : public ::testing::Test {
protected:
    void SetUp() override { host::ResetRegistry(); }
    void TearDown() override { host::ResetRegistry(); }

    void Import(const std::string& bytes)
    {
        host::LineError error;
        ASSERT_TRUE(host::ImportRegFile(bytes, &error)) << "line " << error.line << ": " << error.message;
    }

    std::string Export(std::u16string_view path, host::RegFileFormat format)
    {
        std::string bytes;
        host::LineError error;
        EXPECT_TRUE(host::ExportRegFile(path, format, &bytes, &error)) << error.message;
        return bytes;
    }
};

const std::u16string kDeviceFile =
    u"Windows Registry Editor Version 5.00\r\n"
    u"\r\n"
    u"; settings of one instrument\r\n"
    u"[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1AB1&PID_0588\\DS1ZA0001\\Device Parameters]\r\n"
    u"\"PortName\"=\"COM7\"\r\n"
    u"\"WaitOnClose\"=dword:000003e8\r\n"
    u"\"DefaultLineState\"=dword:30\r\n"
    u"@=\"default \\\"quoted\\\" C:\\\\path\"\r\n"
    u"\"Greeting\"=\"gr\u00fc\u00df \u0436\"\r\n"
    u"\"Expand\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00\r\n"
    u"\"Names\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
    u"\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\r\n"
    u"  17,18,19,1a,1b,1c,1d,1e,1f,20\r\n"
    u"\"Big\"=hex(b):ef,cd,ab,89,67,45,23,01\r\n"
    u"\"Empty\"=hex:\r\n"
    u"\r\n"
    u"[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1AB1&PID_0588\\DS1ZA0001\\Device "
    u"Parameters\\Sub]\r\n"
    u"\"Deeper\"=dword:00000001\r\n";

TEST_F(RegFileTest, ImportStoresEachKindOfValue)
{
    Import(Utf16File(kDeviceFile));

    EXPECT_EQ(host::ReadRegistryValue(kSettings, u"PortName")->Text(), u"COM7");
    EXPECT_EQ(host::ReadRegistryValue(kSettings, u"PortName")->data.size(), 10u) << "with its terminator";
    EXPECT_EQ(host::ReadRegistryValue(kSettings, u"WaitOnClose")->Dword(), 1000u);
    EXPECT_EQ(host::ReadRegistryValue(kSettings, u"DefaultLineState")->Dword(), 0x30u);
    EXPECT_EQ(host::ReadRegistryValue(kSettings, u"")->Text(), u"default \"quoted\" C:\\path");
    EXPECT_EQ(host::ReadRegistryValue(kSettings, u"Greeting")->Text(), u"gr\u00fc\u00df \u0436");
    auto expand = host::ReadRegistryValue(kSettings, u"Expand");
    EXPECT_EQ(expand->type, ULONG(REG_EXPAND_SZ));
    EXPECT_EQ(expand->Text(), u"%PATH%");
    EXPECT_EQ(host::ReadRegistryValue(kSettings, u"Names")->Strings(), (std::vector<std::u16string>{u"a", u"b"}));
    auto blob = host::ReadRegistryValue(kSettings, u"Blob");
    EXPECT_EQ(blob->type, ULONG(REG_BINARY));
    ASSERT_EQ(blob->data.size(), 33u) << "the continued line belongs to the value";
    EXPECT_EQ(blob->data[32], 0x20);
    EXPECT_EQ(host::ReadRegistryValue(kSettings, u"Big")->Qword(), 0x0123456789ABCDEFull);
    EXPECT_TRUE(host::ReadRegistryValue(kSettings, u"Empty")->data.empty());
    EXPECT_EQ(host::ReadRegistryValue(std::u16string(kSettings) + u"\\Sub", u"Deeper")->Dword(), 1u);
}

TEST_F(RegFileTest, DeletionsRemoveValuesAndWholeKeys)
{
    Import(Utf16File(kDeviceFile));
    Import("REGEDIT4\r\n"
           "\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1AB1&PID_0588\\DS1ZA0001\\Device "
           "Parameters]\r\n"
           "\"WaitOnClose\"=-\r\n"
           "\"NeverThere\"=-\r\n"
           "\r\n"
           "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1AB1&PID_0588\\DS1ZA0001\\Device "
           "Parameters\\Sub]\r\n"
           "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\NeverThere]\r\n");

    EXPECT_FALSE(host::ReadRegistryValue(kSettings, u"WaitOnClose"));
    EXPECT_EQ(host::ReadRegistryValue(kSettings, u"PortName")->Text(), u"COM7");
    EXPECT_FALSE(host::RegistryKeyExists(std::u16string(kSettings) + u"\\Sub"));
}

// Import, export, import the export into a fresh registry: the same keys and
// values, byte for byte, in either format.
TEST_F(RegFileTest, ExportedFileImportsBackToTheSameKeysAndValues)
{
    const std::u16string top = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB";
    for (host::RegFileFormat format : {host::RegFileFormat::Version5, host::RegFileFormat::Regedit4}) {
        SCOPED_TRACE(format == host::RegFileFormat::Version5 ? "version 5" : "REGEDIT4");
        host::ResetRegistry();
        Import(Utf16File(kDeviceFile));
        if (format == host::RegFileFormat::Regedit4) {
            host::DeleteRegistryValue(kSettings, u"Greeting");  // holds a character outside 8-bit text
        }
        // Bytes no quoted string gives back: a REG_SZ without its terminator,
        // one with a line break, a REG_DWORD of the wrong size.
        host::WriteRegistryString(kSettings, u"Unterminated", u"COM9", false);
        host::WriteRegistryString(kSettings, u"Two lines", u"a\r\nb");
        host::WriteRegistryValue(kSettings, u"Short dword", REG_DWORD, "\x01\x02", 2);
        const Snapshot imported = Take(top);

        const std::string exported = Export(top, format);
        host::ResetRegistry();
        Import(exported);
        EXPECT_EQ(Take(top), imported);
    }
}

TEST_F(RegFileTest, ExportWritesTheEditorsLayout)
{
    const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\Zorv";
    host::WriteRegistryString(key, u"PortName", u"COM3");
    host::WriteRegistryDword(key, u"Flags", 0x1F);
    std::vector<uint8_t> blob(40);
    for (size_t i = 0; i < blob.size(); i++) {
        blob[i] = static_cast<uint8_t>(i);
    }
    host::WriteRegistryValue(key, u"Blob", REG_BINARY, blob.data(), blob.size());
    host::CreateRegistryKey(key + u"\\Empty");

    EXPECT_EQ(Utf16Text(Export(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorv", host::RegFileFormat::Version5)),
              u"Windows Registry Editor Version 5.00\r\n"
              u"\r\n"
              u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorv]\r\n"
              u"\"PortName\"=\"COM3\"\r\n"
              u"\"Flags\"=dword:0000001f\r\n"
              u"\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
              u"  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27\r\n"
              u"\r\n"
              u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorv\\Empty]\r\n"
              u"\r\n");
}

TEST_F(RegFileTest, Regedit4IsEightBitText)
{
    const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\Zorv";
    Import("REGEDIT4\r\n"
           "\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorv]\r\n"
           "\"Caf\xE9\"=\"cr\xE8me\"\r\n"
           "\"Path\"=hex(2):25,50,25,00\r\n");
    EXPECT_EQ(host::ReadRegistryValue(key, u"Caf\u00e9")->Text(), u"cr\u00e8me");
    EXPECT_EQ(host::ReadRegistryValue(key, u"Path")->Text(), u"%P%") << "one byte a character";
    EXPECT_EQ(host::ReadRegistryValue(key, u"Path")->data.size(), 8u);

    const std::string exported = Export(key, host::RegFileFormat::Regedit4);
    EXPECT_NE(exported.find("\"Caf\xE9\"=\"cr\xE8me\"\r\n"), std::string::npos) << exported;
    EXPECT_NE(exported.find("\"Path\"=hex(2):25,50,25,00\r\n"), std::string::npos) << exported;

    host::WriteRegistryString(key, u"Wide", u"\u0436");
    std::string bytes;
    host::LineError error;
    EXPECT_FALSE(host::ExportRegFile(key, host::RegFileFormat::Regedit4, &bytes, &error));
    EXPECT_NE(error.message.find("REGEDIT4 cannot hold"), std::string::npos) << error.message;
}

TEST_F(RegFileTest, Utf8WithoutByteOrderMarkIsReadAsVersion5)
{
    Import("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorv]\n\"Name\"=\"\xC3\xBC\"\n");
    EXPECT_EQ(host::ReadRegistryValue(u"\\Registry\\Machine\\SOFTWARE\\Zorv", u"Name")->Text(), u"\u00fc");
}

struct Malformed {
    const char* what;
    std::string file;
    size_t line;
};

// Each file begins with lines that are fine, so a partial import would show.
const std::string kGoodStart = "Windows Registry Editor Version 5.00\n"
                               "\n"
                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorv]\n"
                               "\"PortName\"=\"COM4\"\n"
                               "\"Existing\"=-\n";

const Malformed kMalformed[] = {
    {"no header", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorv]\n\"a\"=dword:1\n", 1},
    {"another header", "\n\nWindows Registry Editor Version 4.00\n", 3},
    {"empty file", "", 1},
    {"value before any key", "REGEDIT4\n\n\"a\"=dword:1\n", 3},
    {"dword of nine digits", kGoodStart + "\"a\"=dword:000000001\n", 6},
    {"dword without digits", kGoodStart + "\"a\"=dword:\n", 6},
    {"string without its end", kGoodStart + "\"a\"=\"COM5\n", 6},
    {"name without its end", kGoodStart + "\"a=\"COM5\"\n", 6},
    {"unknown escape", kGoodStart + "\"a\"=\"C:\\temp\"\n", 6},
    {"text after the string", kGoodStart + "\"a\"=\"COM5\" x\n", 6},
    {"no equals sign", kGoodStart + "\"a\" dword:1\n", 6},
    {"unknown data", kGoodStart + "\"a\"=qword:1\n", 6},
    {"bad byte on a continued line", kGoodStart + "\"a\"=hex:01,02,\\\n  03,xy\n", 7},
    {"byte of three digits", kGoodStart + "\"a\"=hex:01,002\n", 6},
    {"comma at the end", kGoodStart + "\"a\"=hex:01,02,\n", 6},
    {"file ends inside a value", kGoodStart + "\"a\"=hex:01,\\\n", 6},
    {"hex type without its close", kGoodStart + "\"a\"=hex(7:00\n", 6},
    {"unknown root", kGoodStart + "[HKEY_LOCAL_SYSTEM\\Zorv]\n", 6},
    {"empty component", kGoodStart + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\Zorv]\n", 6},
    {"key line without its end", kGoodStart + "[HKEY_LOCAL_MACHINE\\SOFTWARE\n", 6},
    {"deleting a root", kGoodStart + "[-HKEY_LOCAL_MACHINE]\n", 6},
    {"value under a deleted key", kGoodStart + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n\"a\"=dword:1\n", 7},
    {"stray line", kGoodStart + "PortName=COM5\n", 6},
    {"malformed UTF-8", kGoodStart + "\"a\"=\"\xC3\"\n", 6},
    {"half a UTF-16 character",
     "\xFF\xFE"
     "R\0E\0\n\0"
     "x"s,
     2},
};

TEST_F(RegFileTest, MalformedFileIsRefusedWithItsLineAndNothingApplied)
{
    const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\Zorv";
    for (const Malformed& c : kMalformed) {
        SCOPED_TRACE(c.what);
        host::ResetRegistry();
        host::WriteRegistryString(key, u"Existing", u"kept");
        host::LineError error;
        EXPECT_FALSE(host::ImportRegFile(c.file, &error));
        EXPECT_EQ(error.line, c.line) << error.message;
        EXPECT_FALSE(error.message.empty());
        EXPECT_EQ(host::ReadRegistryValue(key, u"Existing")->Text(), u"kept");
        EXPECT_FALSE(host::ReadRegistryValue(key, u"PortName"));
    }
}

TEST_F(RegFileTest, ExportOfAMissingKeyFails)
{
    std::string bytes;
    host::LineError error;
    EXPECT_FALSE(
        host::ExportRegFile(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing", host::RegFileFormat::Version5, &bytes, &error));
    EXPECT_FALSE(host::ExportRegFile(u"HKEY_NOWHERE\\X", host::RegFileFormat::Version5, &bytes, &error));
}

}  // namespace
