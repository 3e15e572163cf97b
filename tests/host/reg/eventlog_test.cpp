// The event log core: entries kept with their fields, strings and object;
// the size limits; unwritten and malformed entries.
#include "reg_fixture.h"

#include <gmock/gmock.h>

using namespace regtest;
using ::testing::HasSubstr;

namespace {

constexpr size_t StringOffset = 40;

class EventLogTest : public DeviceTest {
protected:
    // Fills an entry as the driver's event-log writer does: one string at offset 40.
    static void FillLikeTheDriver(PVOID block, std::u16string_view text, NTSTATUS finalStatus)
    {
        auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(block);
        packet->ErrorCode = static_cast<NTSTATUS>(0xE0070003);
        packet->FinalStatus = finalStatus;
        packet->NumberOfStrings = 1;
        packet->StringOffset = StringOffset;
        std::memcpy(static_cast<uint8_t*>(block) + StringOffset, text.data(), text.size() * 2);
    }
};

TEST_F(EventLogTest, WrittenEntryIsKeptWithItsFieldsStringAndObject)
{
    const std::u16string text = u"Cannot find TMC interface.";
    const UCHAR size = static_cast<UCHAR>(StringOffset + text.size() * 2 + 2);
    LONG_PTR referencesBefore = host::ObjectReferences(device);
    PVOID block = IoAllocateErrorLogEntry(device, size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size),
              std::vector<uint8_t>(size, 0));  // a zeroed block
    FillLikeTheDriver(block, text, STATUS_UNSUCCESSFUL);
    IoWriteErrorLogEntry(block);
    EXPECT_EQ(host::ObjectReferences(device), referencesBefore);

    std::vector<host::EventLogEntry> entries = host::EventLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    const host::EventLogEntry& entry = entries[0];
    EXPECT_EQ(entry.ioObject, device);
    EXPECT_EQ(entry.source, host::EventLogSource::Device);
    EXPECT_EQ(entry.objectName, u"\\Device\\zorvport0");
    EXPECT_EQ(static_cast<ULONG>(entry.errorCode), 0xE0070003u);
    EXPECT_EQ(entry.finalStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(entry.uniqueErrorValue, 0u);
    EXPECT_EQ(entry.dumpDataSize, 0u);
    EXPECT_EQ(entry.stringOffset, StringOffset);
    EXPECT_EQ(entry.strings, std::vector<std::u16string>{text});
    EXPECT_EQ(entry.raw.size(), size);
    EXPECT_THAT(host::FormatEventLogEntry(entry), HasSubstr("Cannot find TMC interface."));

    host::ClearEventLog();
    EXPECT_TRUE(host::EventLogEntries().empty());
}

TEST_F(EventLogTest, DriverObjectEntriesNameTheDriver)
{
    PVOID block = IoAllocateErrorLogEntry(driver, 64);
    ASSERT_NE(block, nullptr);
    FillLikeTheDriver(block, u"x", STATUS_NO_MEMORY);
    IoWriteErrorLogEntry(block);
    std::vector<host::EventLogEntry> entries = host::EventLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, host::EventLogSource::Driver);
    EXPECT_EQ(entries[0].objectName, u"\\Driver\\zorvlog");
}

struct SizeCase {
    UCHAR size;
    bool allocated;
};

class EventLogSizes : public EventLogTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(EventLogSizes, EntriesAboveTheMaximumOrBelowTheFixedFieldsAreRefused)
{
    PVOID block = IoAllocateErrorLogEntry(device, GetParam().size);
    EXPECT_EQ(block != nullptr, GetParam().allocated);
    if (block != nullptr) {
        IoWriteErrorLogEntry(block);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, EventLogSizes,
                         ::testing::Values(SizeCase{sizeof(IO_ERROR_LOG_PACKET) - 1, false},
                                           SizeCase{sizeof(IO_ERROR_LOG_PACKET), true},
                                           SizeCase{ERROR_LOG_MAXIMUM_SIZE, true},
                                           SizeCase{ERROR_LOG_MAXIMUM_SIZE + 1, false}, SizeCase{255, false}),
                         [](const auto& info) { return "size_" + std::to_string(info.param.size); });

TEST_F(EventLogTest, NoObjectMeansNoEntry)
{
    EXPECT_EQ(IoAllocateErrorLogEntry(nullptr, 64), nullptr);
}

TEST_F(EventLogTest, EntryNeverWrittenIsALeakAtUnload)
{
    PVOID block = IoAllocateErrorLogEntry(device, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_THAT(host::LeakReport(), HasSubstr("never written"));
    IoWriteErrorLogEntry(block);
    EXPECT_THAT(host::LeakReport(), ::testing::Not(HasSubstr("never written")));
}

TEST_F(EventLogTest, MalformedOrForeignEntriesAreViolations)
{
    PVOID block = IoAllocateErrorLogEntry(device, 48);
    ASSERT_NE(block, nullptr);
    auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(block);
    packet->NumberOfStrings = 1;
    packet->StringOffset = StringOffset;
    std::memcpy(static_cast<uint8_t*>(block) + StringOffset, u"xxxx", 8);  // no terminator within the entry
    host::SetCaptureViolations(true);
    IoWriteErrorLogEntry(block);
    IoWriteErrorLogEntry(block);  // written twice: no longer an entry of the log
    host::SetCaptureViolations(false);
    std::vector<host::ViolationRecord> violations = host::TakeCapturedViolations();
    ASSERT_EQ(violations.size(), 2u);
    EXPECT_THAT(violations[0].details, HasSubstr("run past"));
    EXPECT_THAT(violations[1].details, HasSubstr("written already"));
    ASSERT_EQ(host::EventLogEntries().size(), 1u);
    EXPECT_EQ(host::EventLogEntries()[0].strings, std::vector<std::u16string>{u"xxxx"});
}

}  // namespace
