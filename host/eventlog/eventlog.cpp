// The event log core: IoAllocateErrorLogEntry hands out a zeroed block for a
// driver or device object (referenced until the entry is written, as the
// platform does); IoWriteErrorLogEntry keeps a decoded copy and frees the
// block. Entries allocated and never written are leaks at unload.
//
// Locking: the log's mutex is a leaf, like the registry lock; the object
// services (name, reference, violation) are called outside it.
#include "host/eventlog/eventlog.h"
#include "host/core/core.h"
#include "host/reg/host_reg.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

using namespace host;

namespace {

constexpr size_t StringsOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);  // 40: the fixed fields end here

struct Allocated {
    PVOID ioObject;
    EventLogSource source;
    UCHAR size;
    const void* caller;
};

struct Log {
    std::mutex mutex;
    std::map<const void*, Allocated> allocated;  // handed out, not yet written
    std::vector<EventLogEntry> entries;
    ULONG nextSequence = 1;
};

Log& TheLog()
{
    static Log log;
    return log;
}

std::string UnwrittenReport()
{
    std::vector<Allocated> unwritten;
    {
        Log& log = TheLog();
        std::lock_guard<std::mutex> guard(log.mutex);
        for (const auto& [block, entry] : log.allocated) {
            unwritten.push_back(entry);
        }
    }
    std::string report;
    for (const Allocated& entry : unwritten) {
        report += "error log entry of " + std::to_string(entry.size) + " bytes allocated by " +
                  SymbolName(entry.caller) + " and never written\n";
    }
    return report;
}

void EnsureLeakReporter()
{
    static std::once_flag once;
    std::call_once(once, [] { RegisterLeakReporter("error log entries", UnwrittenReport); });
}

bool CheckIrql(const char* service, const void* caller)
{
    KIRQL irql = CurrentIrql();
    if (irql <= DISPATCH_LEVEL) {
        return true;
    }
    return CheckOrCapture("event log service above DISPATCH_LEVEL", caller, "%s called at IRQL %u", service,
                          static_cast<unsigned>(irql));
}

// The insertion strings, each zero-terminated, from StringOffset; false when
// one runs past the entry (what lies within it is kept).
bool DecodeStrings(const uint8_t* block, size_t size, EventLogEntry* entry)
{
    size_t at = entry->stringOffset;
    for (USHORT i = 0; i < entry->numberOfStrings; i++) {
        std::u16string text;
        while (true) {
            if (at + sizeof(char16_t) > size) {
                entry->strings.push_back(text);
                return false;
            }
            char16_t c;
            std::memcpy(&c, block + at, sizeof c);
            at += sizeof c;
            if (c == 0) {
                break;
            }
            text += c;
        }
        entry->strings.push_back(text);
    }
    return true;
}

EventLogEntry Decode(const uint8_t* block, const Allocated& allocated, const void* caller)
{
    EventLogEntry entry;
    entry.ioObject = allocated.ioObject;
    entry.source = allocated.source;
    entry.entrySize = allocated.size;
    entry.raw.assign(block, block + allocated.size);

    IO_ERROR_LOG_PACKET fields{};
    std::memcpy(&fields, block, allocated.size < StringsOffset ? allocated.size : StringsOffset);
    entry.majorFunctionCode = fields.MajorFunctionCode;
    entry.retryCount = fields.RetryCount;
    entry.dumpDataSize = fields.DumpDataSize;
    entry.numberOfStrings = fields.NumberOfStrings;
    entry.stringOffset = fields.StringOffset;
    entry.eventCategory = fields.EventCategory;
    entry.errorCode = fields.ErrorCode;
    entry.uniqueErrorValue = fields.UniqueErrorValue;
    entry.finalStatus = fields.FinalStatus;
    entry.sequenceNumber = fields.SequenceNumber;
    entry.ioControlCode = fields.IoControlCode;
    entry.deviceOffset = fields.DeviceOffset.QuadPart;

    size_t dumpEnd = StringsOffset + entry.dumpDataSize;
    if (dumpEnd > allocated.size) {
        CheckOrCapture("error log entry malformed", caller, "DumpDataSize %u runs past the %u-byte entry",
                       entry.dumpDataSize, allocated.size);
        dumpEnd = allocated.size;
    }
    if (dumpEnd > StringsOffset) {
        entry.dumpData.assign(block + StringsOffset, block + dumpEnd);
    }
    if (!DecodeStrings(block, allocated.size, &entry)) {
        CheckOrCapture("error log entry malformed", caller,
                       "%u insertion strings from offset %u run past the %u-byte entry", entry.numberOfStrings,
                       entry.stringOffset, allocated.size);
    }
    return entry;
}

}  // namespace

namespace host::eventlog {

std::vector<EventLogEntry> Entries()
{
    Log& log = TheLog();
    std::lock_guard<std::mutex> guard(log.mutex);
    return log.entries;
}

void Clear()
{
    Log& log = TheLog();
    std::lock_guard<std::mutex> guard(log.mutex);
    log.entries.clear();
    log.nextSequence = 1;
}

}  // namespace host::eventlog

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize)
{
    const void* caller = __builtin_return_address(0);
    if (!CheckIrql("IoAllocateErrorLogEntry", caller) || IoObject == nullptr) {
        return nullptr;
    }
    // The platform refuses entries too small for the fixed fields, or above the maximum.
    if (EntrySize < sizeof(IO_ERROR_LOG_PACKET) || EntrySize > ERROR_LOG_MAXIMUM_SIZE) {
        return nullptr;
    }
    if (ShouldFail("IoAllocateErrorLogEntry")) {
        return nullptr;
    }
    EventLogSource source;
    if (IsRegisteredObject(IoObject, ObjectType::Device)) {
        source = EventLogSource::Device;
    } else if (IsRegisteredObject(IoObject, ObjectType::Driver)) {
        source = EventLogSource::Driver;
    } else {
        CheckOrCapture("error log entry for an unknown object", caller,
                       "%p is neither a driver object nor a device object", IoObject);
        return nullptr;
    }
    void* block = std::calloc(1, EntrySize);
    if (block == nullptr) {
        return nullptr;
    }
    EnsureLeakReporter();
    ObfReferenceObject(IoObject);
    Log& log = TheLog();
    std::lock_guard<std::mutex> guard(log.mutex);
    log.allocated[block] = Allocated{IoObject, source, EntrySize, caller};
    return block;
}

VOID IoWriteErrorLogEntry(PVOID ElEntry)
{
    const void* caller = __builtin_return_address(0);
    if (!CheckIrql("IoWriteErrorLogEntry", caller)) {
        return;
    }
    Log& log = TheLog();
    Allocated allocated;
    {
        std::lock_guard<std::mutex> guard(log.mutex);
        auto it = log.allocated.find(ElEntry);
        if (it == log.allocated.end()) {
            allocated.ioObject = nullptr;
        } else {
            allocated = it->second;
            log.allocated.erase(it);
        }
    }
    if (allocated.ioObject == nullptr) {
        CheckOrCapture("error log entry not allocated", caller,
                       "%p did not come from IoAllocateErrorLogEntry or was written already", ElEntry);
        return;
    }
    EventLogEntry entry = Decode(static_cast<const uint8_t*>(ElEntry), allocated, caller);
    std::free(ElEntry);
    entry.objectName = eventlog::ObjectName(allocated.ioObject, allocated.source);
    entry.time = Now();
    ObfDereferenceObject(allocated.ioObject);
    std::lock_guard<std::mutex> guard(log.mutex);
    entry.sequence = log.nextSequence++;
    log.entries.push_back(std::move(entry));
}
