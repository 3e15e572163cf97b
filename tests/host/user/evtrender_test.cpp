// Event-log rendering: the driver's message file read as the message
// compiler reads it, message texts expanded as the event viewer expands them.
#include "frame/event_log.h"
#include "host/user/host_user.h"
#include "tests/host/user/port_driver.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageFile, DriverTableHasItsThreeMessagesEachTheSecondInsert)
{
    const host::MessageTable& table = host::DriverMessageTable();
    ASSERT_EQ(table.messages.size(), 3u);
    const struct {
        ULONG id;
        const char16_t* name;
    } expected[] = {
        {0x60070001, u"ZORV_MSG_INFORMATIONAL"},
        {0xA0070002, u"ZORV_MSG_WARNING"},
        {0xE0070003, u"ZORV_MSG_ERROR"},
    };
    for (const auto& message : expected) {
        const host::MessageDefinition* found = table.Find(message.id);
        ASSERT_NE(found, nullptr) << std::hex << message.id;
        EXPECT_EQ(found->symbolicName, message.name);
        EXPECT_EQ(found->text, u"%2\r\n");
    }
}

TEST(MessageFile, IdentifiersFollowTheCompilersDefaults)
{
    const char* mc = "SeverityNames=(Success=0x0\n"
                     "               Warning=0x2:STATUS_SEVERITY_WARNING)\n"
                     "FacilityNames=(Io=0x4)\n"
                     "LanguageNames=(English=0x409:MSG00409 German=0x407:MSG00407)\n"
                     "MessageId=0x10\n"
                     "Severity=Warning\n"
                     "Facility=Io\n"
                     "Language=English\n"
                     "two\n"
                     "lines\n"
                     ".\n"
                     "Language=German\n"
                     "zwei\n"
                     ".\n"
                     "MessageId=\n"
                     "Language=English\n"
                     "next\n"
                     ".\n"
                     "MessageId=+4\n"
                     "Severity=Success\n"
                     "Language=English\n"
                     ".\n";
    host::MessageTable table;
    host::LineError error;
    ASSERT_TRUE(host::ParseMessageFile(mc, &table, &error)) << error.line << ": " << error.message;
    ASSERT_EQ(table.messages.size(), 3u);
    EXPECT_EQ(table.messages[0].id, 0xA0040010u);
    EXPECT_EQ(table.messages[0].text, u"two\r\nlines\r\n") << "the first language's text";
    EXPECT_EQ(table.messages[1].id, 0xA0040011u) << "severity and facility carry over, the code counts on";
    EXPECT_EQ(table.messages[2].id, 0x20040015u);
    EXPECT_EQ(table.messages[2].text, u"");
}

TEST(MessageFile, MalformedFileIsRefusedWithItsLine)
{
    const struct {
        const char* what;
        const char* mc;
        size_t line;
    } cases[] = {
        {"keyword before a message", "Severity=Error\n", 1},
        {"unknown severity", "MessageId=1\nSeverity=Fatal\n", 2},
        {"unknown facility", "MessageId=1\nFacility=Nowhere\n", 2},
        {"unknown language", "MessageId=1\nLanguage=Klingon\n", 2},
        {"text without its period", "MessageId=1\nLanguage=English\nhello\n", 3},
        {"message without text", "MessageId=1\nSeverity=Error\nMessageId=2\n", 3},
        {"code too large", "MessageId=0x10000\n", 1},
        {"not a number", "MessageId=one\n", 1},
        {"same identifier twice", "MessageId=1\nLanguage=English\na\n.\nMessageId=1\nLanguage=English\nb\n.\n", 8},
        {"unknown keyword", "MessageId=1\nColour=red\n", 2},
        {"no equals sign", "MessageId=1\nLanguage English\n", 2},
        {"list without its end", "SeverityNames=(Error=0x3\n", 1},
        {"severity above 3", "SeverityNames=(Fatal=0x4)\n", 1},
    };
    for (const auto& c : cases) {
        host::MessageTable table;
        host::LineError error;
        EXPECT_FALSE(host::ParseMessageFile(c.mc, &table, &error)) << c.what;
        EXPECT_EQ(error.line, c.line) << c.what << ": " << error.message;
    }
}

TEST(MessageText, InsertsAndEscapesExpandAsTheViewerShowsThem)
{
    const std::vector<std::u16string> inserts{u"\\Device\\zorvport0", u"Cannot find TMC interface.", u"%1"};
    const struct {
        const char16_t* text;
        const char16_t* shown;
    } cases[] = {
        {u"%2\r\n", u"Cannot find TMC interface.\r\n"},
        {u"%1: %2", u"\\Device\\zorvport0: Cannot find TMC interface."},
        {u"[%3]", u"[%1]"},  // an inserted string is not expanded again
        {u"%4 and %12", u"%4 and %12"},
        {u"%2!.6s!|%2!8.3s!|%2!-8.3s!|", u"Cannot|     Can|Can     |"},
        {u"%2!d!", u"Cannot find TMC interface."},
        {u"100%% %. %! %  done%0\r\n", u"100% . !   done"},
        {u"a%nb%tc%rd", u"a\r\nb\tc\rd"},
        {u"%21", u"%21"},
        {u"end%", u"end%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host::FormatMessageText(c.text, inserts), c.shown) << host::Utf8(c.text);
    }
}

TEST(MessageText, EntryRendersItsMessageWithoutTheFinalLineBreak)
{
    host::EventLogEntry entry;
    entry.errorCode = static_cast<NTSTATUS>(0xE0070003);
    entry.objectName = u"\\Device\\zorvport0";
    entry.strings = {u"Cannot find BULK IN pipe."};
    EXPECT_EQ(host::RenderEventLogEntry(entry, host::DriverMessageTable()), u"Cannot find BULK IN pipe.");

    entry.errorCode = static_cast<NTSTATUS>(0xC0070003);  // without the customer flag: not the driver's
    EXPECT_EQ(host::RenderEventLogEntry(entry, host::DriverMessageTable()), std::nullopt);
}

class DriverEntries : public usertest::PortTest {};

// Each fixed line the driver writes, entered as its WriteEventLogEntry
// enters it, shows in the viewer as the line itself.
TEST_F(DriverEntries, EachDriverTextRendersAsItself)
{
    const char16_t* const texts[] = {
        u"Insufficient memory.",
        u"Cannot allocate  TX buffer.",
        u"Cannot get Device descriptor.",
        u"PrepareSelectConfiguration failed.",
        u"Cannot find BULK IN pipe.",
        u"Cannot find BULK OUT pipe.",
        u"SelectConfiguration failed.",
        u"Cannot find TMC interface.",
        u"No Memory to configure control IN pipe.",
        u"Cannot find pipe bulk,IN.",
        u"mDataIn->Configure failed.",
        u"Cannot find pipe bulk,OUT.",
        u"mDataOut->Configure failed.",
        u"GetTmcCapabilities failed.",
        u"Cannot create symbolic link. Use Device Manager to select a free COM port for this driver.",
        u"Cannot create symbolic link. Assign a free COM port number in the property page of the device manager.",
        u"Cannot start the streams in StartDevice",
        u"Cannot SendLineCoding in StartDevice",
        u"Cannot set the PC status in StartDevice",
        u"Open failed: Device fails Clear Feature Endpoint Stall.",
    };
    for (const char16_t* text : texts) {
        // "Insufficient memory." names the driver object, every other line the port's device.
        const bool ofDriver = std::u16string_view(text) == u"Insufficient memory.";
        WriteEventLogEntry(ofDriver ? static_cast<PVOID>(mDriver) : static_cast<PVOID>(mPort->self), text,
                           STATUS_UNSUCCESSFUL);
    }
    std::vector<std::u16string> shown = host::RenderEventLog(host::DriverMessageTable());
    ASSERT_EQ(shown.size(), std::size(texts));
    for (size_t i = 0; i < shown.size(); i++) {
        // An entry holds at most kEventLogTextMaxChars characters of its line
        // (the platform's 240-byte limit): the 102-character line of a failed
        // COM registration shows cut after "device manag".
        EXPECT_EQ(shown[i], std::u16string_view(texts[i]).substr(0, kEventLogTextMaxChars));
    }
    EXPECT_EQ(host::EventLogEntries()[1].objectName, u"\\Device\\ZorvUser0");
}

}  // namespace
