// The command's subcommands. Each takes its arguments after its name and
// returns the exit status: 0 when every step worked, 1 when one failed,
// 2 for bad arguments (after a one-line error on standard error).
#pragma once

#include "tools/command_line.h"

#include <optional>
#include <string>
#include <vector>

namespace tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct Subcommand {
    const char* name;
    const char* summary;
    int (*run)(const std::vector<std::string>& args);
};

int RunCommand(const std::vector<std::string>& args);
int RunTerminal(const std::vector<std::string>& args);
int RunBridge(const std::vector<std::string>& args);
int RunPorts(const std::vector<std::string>& args);

// A bad argument: "zorvport run: <what>" on standard error; kExitUsage.
int UsageError(const char* subcommand, const std::string& what);

// The start every subcommand shares: argv parsed against its options, and
// --help shown. The exit status when the run ends there (the usage error's,
// or kExitOk after the help); none when it goes on with *args.
std::optional<int> ReadArguments(const char* subcommand, const std::vector<std::string>& argv,
                                 const std::vector<OptionSpec>& specs, void (*help)(), ParsedArgs* args);
// For a subcommand that takes options only: false with *error naming the first operand.
bool CheckNoOperands(const ParsedArgs& args, std::string* error);

}  // namespace tools
