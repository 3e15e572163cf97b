// The command's subcommands. Each takes its arguments after its name and
// returns the exit status: 0 when every step worked, 1 when one failed,
// 2 for bad arguments (after a one-line error on standard error).
#pragma once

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

// A bad argument: "zorvport run: <what>" on standard error; kExitUsage.
int UsageError(const char* subcommand, const std::string& what);

}  // namespace tools
