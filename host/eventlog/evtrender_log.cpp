// The kept event-log entries as the platform's event viewer shows them: the
// message of each entry's ErrorCode from the driver's message table, with the
// name of the entry's device (or driver) object as %1 and the packet's
// insertion strings as %2 and on.
#include "host/user/host_user.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace host {

namespace {

constexpr std::u16string_view kLineBreak = u"\r\n";

// This source file lies in host/ of the tree whose frame/messages.mc the
// cross build compiles into the driver's image; a binary run from inside a
// moved tree finds it above its working directory.
std::string MessageFilePath()
{
    constexpr const char* kRelative = "frame/messages.mc";
    std::string self = __FILE__;
    size_t cut = self.rfind("/host/");
    if (cut != std::string::npos) {
        std::string path = self.substr(0, cut + 1) + kRelative;
        if (std::ifstream(path)) {
            return path;
        }
    }
    std::string up;
    for (int level = 0; level < 8; level++, up += "../") {
        if (std::ifstream(up + kRelative)) {
            return up + kRelative;
        }
    }
    return kRelative;
}

MessageTable LoadDriverTable()
{
    MessageTable table;
    const std::string path = MessageFilePath();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read the driver's message file %s\n", path.c_str());
        return table;
    }
    std::ostringstream text;
    text << file.rdbuf();
    LineError error;
    if (!ParseMessageFile(text.str(), &table, &error)) {
        std::fprintf(stderr, "%s:%zu: %s\n", path.c_str(), error.line, error.message.c_str());
    }
    return table;
}

}  // namespace

const MessageTable& DriverMessageTable()
{
    static const MessageTable table = LoadDriverTable();
    return table;
}

std::optional<std::u16string> RenderEventLogEntry(const EventLogEntry& entry, const MessageTable& table)
{
    const MessageDefinition* message = table.Find(static_cast<ULONG>(entry.errorCode));
    if (message == nullptr) {
        return std::nullopt;
    }
    std::vector<std::u16string> inserts{entry.objectName};
    inserts.insert(inserts.end(), entry.strings.begin(), entry.strings.end());
    std::u16string text = FormatMessageText(message->text, inserts);
    if (text.size() >= kLineBreak.size() &&
        std::u16string_view(text).substr(text.size() - kLineBreak.size()) == kLineBreak) {
        text.resize(text.size() - kLineBreak.size());
    }
    return text;
}

std::vector<std::u16string> RenderEventLog(const MessageTable& table)
{
    std::vector<std::u16string> lines;
    for (const EventLogEntry& entry : EventLogEntries()) {
        std::optional<std::u16string> line = RenderEventLogEntry(entry, table);
        lines.push_back(line ? *line : Utf16(FormatEventLogEntry(entry)));
    }
    return lines;
}

}  // namespace host
