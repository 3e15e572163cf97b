// What a line typed at the terminal (or read from a script) asks for: text
// for the instrument, or one of the terminal's own commands, which start
// with a dot so that no instrument command ("STATus?") is taken for one.
// Pure logic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tools {

enum class TerminalCommand { Help, Quit, Status, Unplug, Replug, Suspend, Resume, Save, Csv, Plot, Timeout };

struct TerminalInput {
    enum class Kind { Empty, Instrument, Command, Error };
    Kind kind = Kind::Empty;
    std::string text;  // Instrument: the line without its end; Error: the message
    TerminalCommand command = TerminalCommand::Help;
    std::string argument;  // Save, Csv, Plot: the file; Timeout: milliseconds
    unsigned timeoutMs = 0;
};

// A line without its line end (a trailing CR is dropped too); "#" starts a
// comment line in scripts.
TerminalInput ParseTerminalLine(std::string_view line);

// The commands with one line each, for .help and --help.
std::string TerminalCommandHelp();
// Their names (".status"), for completion.
std::vector<std::string> TerminalCommandNames();

// Whether the instrument answers text: it holds a query ('?'), as the
// driver decides when it asks for an answer.
bool IsQuery(std::string_view text);

}  // namespace tools
