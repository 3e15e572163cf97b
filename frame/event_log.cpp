#include "frame/event_log.h"

namespace {

constexpr ULONG kStringOffset = FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData);
static_assert(kStringOffset == 40, "the insertion string starts where the dump data would");
static_assert(kStringOffset + (kEventLogTextMaxChars + 1) * sizeof(WCHAR) <= ERROR_LOG_MAXIMUM_SIZE,
              "an entry never exceeds the kernel's limit");

ULONG TextChars(PCWSTR text)
{
    ULONG length = 0;
    while (length < kEventLogTextMaxChars && text[length] != 0) {
        length++;
    }
    return length;
}

}  // namespace

void WriteEventLogEntry(PVOID ioObject, PCWSTR text, NTSTATUS finalStatus)
{
    if (ioObject == nullptr) {
        return;
    }
    ULONG textBytes = TextChars(text) * sizeof(WCHAR);
    ULONG entrySize = kStringOffset + textBytes + sizeof(WCHAR);
    // The kernel refuses an entry smaller than the packet's declared size,
    // which only a text of one or two characters would ask for.
    if (entrySize < sizeof(IO_ERROR_LOG_PACKET)) {
        entrySize = sizeof(IO_ERROR_LOG_PACKET);
    }
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(ioObject, static_cast<UCHAR>(entrySize)));
    if (entry == nullptr) {
        return;
    }
    RtlZeroMemory(entry, entrySize);
    entry->ErrorCode = kEventLogError;
    entry->FinalStatus = finalStatus;
    entry->NumberOfStrings = 1;
    entry->StringOffset = static_cast<USHORT>(kStringOffset);
    // The zeroed entry already holds the string's terminator.
    RtlCopyMemory(reinterpret_cast<PUCHAR>(entry) + kStringOffset, text, textBytes);
    IoWriteErrorLogEntry(entry);
}
