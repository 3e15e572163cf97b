// The event log as tests and tools read it.
#include "host/eventlog/eventlog.h"

#include <cstdio>

namespace host {

std::vector<EventLogEntry> EventLogEntries()
{
    return eventlog::Entries();
}

void ClearEventLog()
{
    eventlog::Clear();
}

std::string FormatEventLogEntry(const EventLogEntry& entry)
{
    // The two top bits of an error code are its severity.
    static const char* const severities[] = {"success", "information", "warning", "error"};
    char head[160];
    std::snprintf(head, sizeof head, "#%u %s 0x%08X final status 0x%08X", entry.sequence,
                  severities[static_cast<ULONG>(entry.errorCode) >> 30], static_cast<ULONG>(entry.errorCode),
                  static_cast<ULONG>(entry.finalStatus));
    std::string line = head;
    line += entry.source == EventLogSource::Driver ? " driver " : " device ";
    line += entry.objectName.empty() ? std::string("(unnamed)") : Utf8(entry.objectName);
    for (const std::u16string& text : entry.strings) {
        line += " \"" + Utf8(text) + "\"";
    }
    return line;
}

}  // namespace host
