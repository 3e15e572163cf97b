#include "tools/terminal_input.h"

#include <cerrno>
#include <cstdlib>

namespace tools {

namespace {

// The terminal's own commands: a row here and a case in the terminal's
// Command switch add one.
struct CommandInfo {
    const char* name;
    TerminalCommand command;
    const char* argument;  // null: takes none
    const char* help;
};

constexpr CommandInfo kCommands[] = {
    {".help", TerminalCommand::Help, nullptr, "these commands"},
    {".quit", TerminalCommand::Quit, nullptr, "leave (end of input does the same)"},
    {".status", TerminalCommand::Status, nullptr,
     "the port's settings, modem lines, queue counts, the instrument's state"},
    {".unplug", TerminalCommand::Unplug, nullptr, "unplug the instrument (a static port stays open)"},
    {".replug", TerminalCommand::Replug, nullptr, "plug it in again"},
    {".suspend", TerminalCommand::Suspend, nullptr, "put the system to sleep (S3)"},
    {".resume", TerminalCommand::Resume, nullptr, "wake the system again"},
    {".save", TerminalCommand::Save, "FILE", "save the data of binary blocks to FILE from now on"},
    {".csv", TerminalCommand::Csv, "FILE", "save their samples to FILE as CSV, scaled by the last preamble"},
    {".plot", TerminalCommand::Plot, "FILE", "plot their samples to FILE as SVG, scaled by the last preamble"},
    {".timeout", TerminalCommand::Timeout, "MS", "how long a query waits for its answer"},
};

// A carriage return is dropped only at the back, where a CRLF line end leaves one.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

TerminalInput Error(std::string message)
{
    TerminalInput input;
    input.kind = TerminalInput::Kind::Error;
    input.text = std::move(message);
    return input;
}

std::string Names()
{
    std::string names;
    for (const CommandInfo& info : kCommands) {
        names += std::string(names.empty() ? "" : ", ") + info.name;
    }
    return names;
}

}  // namespace

TerminalInput ParseTerminalLine(std::string_view line)
{
    // The newline goes first, then the return before it, so "\r\n" loses both.
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    const std::string_view trimmed = Trim(line);
    TerminalInput input;
    if (trimmed.empty() || trimmed.front() == '#') {
        return input;
    }
    if (trimmed.front() != '.') {
        input.kind = TerminalInput::Kind::Instrument;
        // The untrimmed line is kept: blanks around an instrument command are passed on as typed.
        input.text = std::string(line);
        return input;
    }
    const size_t space = trimmed.find_first_of(" \t");
    const std::string_view name = trimmed.substr(0, space);
    const std::string_view argument = space == std::string_view::npos ? "" : Trim(trimmed.substr(space));
    for (const CommandInfo& info : kCommands) {
        if (name != info.name) {
            continue;
        }
        if (info.argument == nullptr && !argument.empty()) {
            return Error(std::string(name) + " takes nothing after it");
        }
        if (info.argument != nullptr && argument.empty()) {
            return Error(std::string(name) + " needs " + info.argument);
        }
        input.kind = TerminalInput::Kind::Command;
        input.command = info.command;
        input.argument = std::string(argument);
        if (info.command == TerminalCommand::Timeout) {
            char* end = nullptr;
            // strtoul sets errno on overflow but does not clear it on success, so an old value
            // would look like a failure.
            errno = 0;
            const unsigned long ms = std::strtoul(input.argument.c_str(), &end, 10);
            // "250" passes; "5s" leaves end at the 's'; "-1" needs its own test because strtoul
            // accepts the sign and wraps the value. The upper limit also keeps the cast to
            // unsigned lossless.
            if (errno != 0 || *end != '\0' || input.argument[0] == '-' || ms == 0 || ms > 3600000) {
                return Error(".timeout takes milliseconds from 1 to 3600000, not \"" + input.argument + "\"");
            }
            input.timeoutMs = static_cast<unsigned>(ms);
        }
        return input;
    }
    return Error("unknown command \"" + std::string(name) + "\" (commands: " + Names() + ")");
}

std::string TerminalCommandHelp()
{
    std::string text;
    for (const CommandInfo& info : kCommands) {
        std::string head = std::string("  ") + info.name + (info.argument ? std::string(" ") + info.argument : "");
        // Pads the head to a fixed column: "  .timeout MS" is 13 characters and gets 5 blanks.
        // resize would also cut a head longer than 18.
        head.resize(18, ' ');
        text += head + info.help + "\n";
    }
    return text;
}

std::vector<std::string> TerminalCommandNames()
{
    std::vector<std::string> names;
    for (const CommandInfo& info : kCommands) {
        names.push_back(info.name);
    }
    return names;
}

// A '?' anywhere counts, even inside a quoted argument, and makes Terminal::Send wait for an
// answer.
bool IsQuery(std::string_view text)
{
    return text.find('?') != std::string_view::npos;
}

}  // namespace tools
