#include "tools/command_line.h"

#include "tools/subcommands.h"

#include <algorithm>
#include <cstdio>

namespace tools {

namespace {

constexpr size_t kHelpColumn = 24;

bool IsHelp(const std::string& arg)
{
    return arg == "-h" || arg == "--help";
}

std::string Accepted(const std::vector<OptionSpec>& specs)
{
    std::string names;
    for (const OptionSpec& spec : specs) {
        names += std::string(names.empty() ? "" : ", ") + spec.name;
    }
    return names + (names.empty() ? "" : ", ") + "-h/--help";
}

const OptionSpec* Find(const std::vector<OptionSpec>& specs, const std::string& name)
{
    const auto found =
        std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& spec) { return name == spec.name; });
    return found == specs.end() ? nullptr : &*found;
}

std::string Usage(const OptionSpec& spec)
{
    return spec.valueName == nullptr ? spec.name : std::string(spec.name) + " " + spec.valueName;
}

}  // namespace

// For an option given several times the last value wins. A flag is stored with an empty string, so
// its presence shows in values, not in what this returns.
std::string ParsedArgs::Value(const std::string& name, const std::string& fallback) const
{
    const auto found = values.find(name);
    return found == values.end() || found->second.empty() ? fallback : found->second.back();
}

bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs* parsed,
               std::string* error)
{
    *parsed = ParsedArgs();
    const auto end = std::find(args.begin(), args.end(), "--");
    if (std::any_of(args.begin(), end, IsHelp)) {
        parsed->help = true;
        return true;
    }
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        if (arg == "--") {
            parsed->operands.insert(parsed->operands.end(), args.begin() + i + 1, args.end());
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            parsed->operands.push_back(arg);
            continue;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionSpec* spec = Find(specs, name);
        if (spec == nullptr) {
            *error = "unknown option \"" + name + "\" (accepted: " + Accepted(specs) + ")";
            return false;
        }
        std::string value;
        if (spec->valueName == nullptr) {
            if (equals != std::string::npos) {
                *error = name + " takes no value";
                return false;
            }
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (spec->isValue != nullptr) {
            if (i + 1 < args.size() && spec->isValue(args[i + 1])) {
                value = args[++i];
            }
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            *error = name + " needs a value: " + Usage(*spec);
            return false;
        }
        if (spec->valueName != nullptr && value.empty() && (spec->isValue == nullptr || equals != std::string::npos)) {
            *error = name + " needs a value that is not empty: " + Usage(*spec);
            return false;
        }
        std::vector<std::string>& values = parsed->values[name];
        if (!values.empty() && !spec->repeats) {
            *error = name + " is given twice (once is accepted)";
            return false;
        }
        values.push_back(value);
    }
    return true;
}

std::string OptionList(const std::vector<OptionSpec>& specs)
{
    std::string list;
    for (const OptionSpec& spec : specs) {
        list += "[" + Usage(spec) + "]" + (spec.repeats ? "... " : " ");
    }
    return list + "[-h|--help]";
}

std::string OptionHelp(const std::vector<OptionSpec>& specs)
{
    std::string text;
    for (const OptionSpec& spec : specs) {
        std::string head = "  " + Usage(spec);
        // Help text starts at column 24 with at least two spaces before it: "  --link PATH" is 13
        // characters and gets 11 spaces. A head longer than 22 characters stands on its own line.
        head += head.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - head.size(), ' ')
                                               : "\n" + std::string(kHelpColumn, ' ');
        std::string help = spec.help;
        // Indents continuation lines of the help. The search resumes after the newline just
        // handled, so it is not found twice.
        for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1)) {
            help.insert(at + 1, std::string(kHelpColumn, ' '));
        }
        text += head + help + "\n";
    }
    // 12 is the length of the literal "  -h, --help" and must change with it.
    return text + "  -h, --help" + std::string(kHelpColumn - 12, ' ') + "this text\n";
}

int UsageError(const char* subcommand, const std::string& what)
{
    const char* space = subcommand[0] != '\0' && std::string(subcommand) != "help" ? " " : "";
    const char* shown = space[0] != '\0' ? subcommand : "";
    std::fprintf(stderr, "zorvport%s%s: %s\n", subcommand[0] != '\0' ? " " : "", subcommand, what.c_str());
    std::fprintf(stderr, "Try 'zorvport%s%s --help' for more information.\n", space, shown);
    return kExitUsage;
}

// An empty result means carry on with args filled; a number is the exit code to return at once,
// kExitOk after help.
std::optional<int> ReadArguments(const char* subcommand, const std::vector<std::string>& argv,
                                 const std::vector<OptionSpec>& specs, void (*help)(), ParsedArgs* args)
{
    std::string error;
    if (!ParseArgs(argv, specs, args, &error)) {
        return UsageError(subcommand, error);
    }
    if (args->help) {
        help();
        return kExitOk;
    }
    return std::nullopt;
}

bool CheckNoOperands(const ParsedArgs& args, std::string* error)
{
    if (!args.operands.empty()) {
        *error = "takes no arguments, only options (got \"" + args.operands.front() + "\")";
        return false;
    }
    return true;
}

}  // namespace tools
