// Event-log entries: one insertion string, cut so the entry stays within the
// kernel's size limit.
#include "frame/event_log.h"
#include "frame_fixture.h"

namespace {

using EventLogTest = FrameTest;

TEST_F(EventLogTest, EntryCarriesTheTextAsItsOnlyString)
{
    struct Case {
        const char* what;
        std::u16string text;
        std::u16string logged;
    };
    // The string starts at byte 40, takes two bytes per character and ends in a two-byte
    // terminator, so 99 characters fill the 240-byte limit exactly: 40 + 2 * 99 + 2 = 240.
    const std::u16string long150(150, u'x');
    const Case cases[] = {
        {"a fixed line", u"Insufficient memory.", u"Insufficient memory."},
        {"150 characters cut to 99", long150, long150.substr(0, 99)},
        {"exactly 99 characters", long150.substr(0, 99), long150.substr(0, 99)},
        {"empty text still makes a whole packet", u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::ClearEventLog();
        WriteEventLogEntry(mDriverObject, c.text.c_str(), STATUS_IO_TIMEOUT);
        auto entries = host::EventLogEntries();
        ASSERT_EQ(1u, entries.size());
        const host::EventLogEntry& entry = entries[0];
        EXPECT_EQ(static_cast<NTSTATUS>(0xE0070003), entry.errorCode);
        EXPECT_EQ(STATUS_IO_TIMEOUT, entry.finalStatus);
        EXPECT_EQ(0u, entry.uniqueErrorValue);
        EXPECT_EQ(1, entry.numberOfStrings);
        EXPECT_EQ(40, entry.stringOffset);
        EXPECT_EQ(0, entry.dumpDataSize);
        EXPECT_EQ(0, entry.majorFunctionCode);
        EXPECT_EQ(0u, entry.sequenceNumber);
        // Empty text needs only 40 + 0 + 2 = 42 bytes, less than the packet structure itself, so
        // the structure's size is the lower bound.
        EXPECT_EQ(std::max<size_t>(40u + 2 * c.logged.size() + 2, sizeof(IO_ERROR_LOG_PACKET)), entry.entrySize);
        EXPECT_LE(entry.entrySize, 240);
        ASSERT_EQ(1u, entry.strings.size());
        EXPECT_EQ(c.logged, entry.strings[0]);
    }
}

TEST_F(EventLogTest, NoObjectOrNoMemoryMeansNoEntry)
{
    host::ClearEventLog();
    WriteEventLogEntry(nullptr, WIDE("Cannot create symbolic link."), STATUS_UNSUCCESSFUL);
    // The fault is added only after the null-object call, so that call has to give up for want of
    // an object and not of memory.
    host::AddFault({.service = "IoAllocateErrorLogEntry"});
    WriteEventLogEntry(mDriverObject, WIDE("Cannot create symbolic link."), STATUS_UNSUCCESSFUL);
    host::ClearFaults();
    EXPECT_TRUE(host::EventLogEntries().empty());
}

// A plain TEST, because FrameTest's SetUp asserts that the load succeeds, while here it must fail.
TEST(DriverEntryTest, NoMemoryForTheDriverObjectIsLoggedAndFailsTheLoad)
{
    host::ClearEventLog();
    // The tag limits the fault to allocations made under the driver object's own tag.
    host::AddFault({.service = "ExAllocatePoolWithTag", .tag = TmcDriver::kPoolTag});
    host::DriverImage image;
    image.name = u"zorvport";
    image.entry = DriverEntry;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, host::LoadDriver(image));
    host::ClearFaults();
    EXPECT_EQ(nullptr, gDriver);
    auto entries = host::EventLogEntries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(u"Insufficient memory.", entries[0].strings.at(0));
    // The load itself returns the generic STATUS_UNSUCCESSFUL; the precise reason survives in the
    // log entry.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, entries[0].finalStatus);
    EXPECT_EQ(host::EventLogSource::Driver, entries[0].source);
    // No UnloadDriver follows a failed load, so nothing may be left over from the attempt itself.
    EXPECT_EQ("", host::LeakReport());
}

}  // namespace
