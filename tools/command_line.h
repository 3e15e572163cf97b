// The command's argument conventions, the same for every subcommand:
// "--opt value" and "--opt=value", -h/--help anywhere, "--" ends the options,
// an option given twice is an error unless it may repeat, and every error is
// one line that says what was wrong and what is accepted. Pure logic.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tools {

struct OptionSpec {
    const char* name;       // with its dashes: "--pcap"
    const char* valueName;  // "FILE"; null for a flag
    bool repeats;           // may be given more than once (values in order)
    const char* help;       // one line or more, for the usage text
    // Set: the value is optional ("--usb" alone, "--usb=VALUE"), and the next
    // argument is taken as the value only when this accepts it, so that an
    // operand after the option stays an operand.
    bool (*isValue)(const std::string& next) = nullptr;
};

struct ParsedArgs {
    bool help = false;
    std::map<std::string, std::vector<std::string>> values;  // by option name; a flag holds ""
    std::vector<std::string> operands;

    bool Has(const std::string& name) const { return values.count(name) != 0; }
    // The option's value (the last for one that repeats); fallback when absent.
    std::string Value(const std::string& name, const std::string& fallback = "") const;
};

// False with *error set (one line, without the command's name) on an unknown
// option, a missing or empty value, a value given to a flag, or a repeat.
// -h/--help anywhere before "--" sets help and wins over any other error.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs* parsed,
               std::string* error);

// "--pcap FILE", "--help": the options as the usage line lists them.
std::string OptionList(const std::vector<OptionSpec>& specs);
// The options with their help, one block per option, for --help.
std::string OptionHelp(const std::vector<OptionSpec>& specs);

}  // namespace tools
