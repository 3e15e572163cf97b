// The zorvport command: runs the driver on the kernel host, on the real
// clock. "zorvport SUBCOMMAND --help" describes each subcommand.
#include "tools/subcommands.h"
#include "tools/tables.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tools {

int UsageError(const char* subcommand, const std::string& what)
{
    std::fprintf(stderr, "zorvport%s%s: %s\n", subcommand[0] != '\0' ? " " : "", subcommand, what.c_str());
    return kExitUsage;
}

}  // namespace tools

namespace {

const tools::Subcommand kSubcommands[] = {
    {"run", "the main job: identity and binary-block queries through the link, the URB trace", tools::RunCommand},
};

std::string Names()
{
    std::string names;
    for (const tools::Subcommand& command : kSubcommands) {
        names += std::string(names.empty() ? "" : ", ") + command.name;
    }
    return names;
}

void Usage(std::FILE* out)
{
    std::fprintf(out, "usage: zorvport SUBCOMMAND [OPTIONS]   (zorvport SUBCOMMAND --help for its options)\n"
                      "       zorvport --version | -h | --help\n"
                      "Runs the zorvport driver on its kernel host with a simulated USBTMC instrument.\n\n");
    for (const tools::Subcommand& command : kSubcommands) {
        std::fprintf(out, "  %-8s %s\n", command.name, command.summary);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        Usage(stderr);
        return tools::kExitUsage;
    }
    for (const tools::Subcommand& command : kSubcommands) {
        if (args[0] == command.name) {
            return command.run(std::vector<std::string>(args.begin() + 1, args.end()));
        }
    }
    if (args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
        Usage(stdout);
        return tools::kExitOk;
    }
    if (args[0] == "--version") {
        std::printf("zorvport %s\n", tools::generated::kVersion);
        return tools::kExitOk;
    }
    if (args[0][0] == '-') {
        return tools::UsageError("", "unknown option \"" + args[0] + "\" before the subcommand (accepted: --version, "
                                     "-h/--help; subcommands: " + Names() + ")");
    }
    return tools::UsageError("", "unknown subcommand \"" + args[0] + "\" (subcommands: " + Names() + ", help)");
}
