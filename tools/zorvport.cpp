// The zorvport command: runs the driver on the kernel host, on the real
// clock. "zorvport SUBCOMMAND --help" describes each subcommand.
#include "tools/subcommands.h"
#include "tools/tables.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const tools::Subcommand kSubcommands[] = {
    {"terminal",
     "the instrument through its COM port: interactive, or commands from arguments or a script "
     "(the default)",
     tools::RunTerminal},
    {"bridge", "the COM port as a pseudo-terminal for Linux serial clients (pyserial, PyVISA, picocom)",
     tools::RunBridge},
    {"ports", "the instruments this machine offers and the running bridges with their ttys and links", tools::RunPorts},
    {"run", "the main job: identity and binary-block queries through the COM port, the URB trace", tools::RunCommand},
};

const tools::Subcommand* Find(const std::string& name)
{
    for (const tools::Subcommand& command : kSubcommands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

void Usage(std::FILE* out)
{
    std::fprintf(out, "usage: zorvport [terminal] [OPTIONS] [COMMAND...]\n"
                      "       zorvport SUBCOMMAND [OPTIONS]   (zorvport SUBCOMMAND --help for its options)\n"
                      "       zorvport help [SUBCOMMAND] | -V | --version | -h | --help\n"
                      "Runs the zorvport driver on its kernel host with a simulated USBTMC instrument.\n\n");
    for (const tools::Subcommand& command : kSubcommands) {
        std::fprintf(out, "  %-9s %s\n", command.name, command.summary);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty()) {
        if (const tools::Subcommand* command = Find(args[0])) {
            return command->run(std::vector<std::string>(args.begin() + 1, args.end()));
        }
        if (args[0] == "help" && args.size() > 1) {
            const tools::Subcommand* command = Find(args[1]);
            if (command == nullptr || args.size() > 2) {
                return tools::UsageError("help", "takes one subcommand name, not \"" +
                                                     std::string(command == nullptr ? args[1] : args[2]) + "\"");
            }
            return command->run({"--help"});
        }
        if (args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
            Usage(stdout);
            return tools::kExitOk;
        }
        if (args[0] == "--version" || args[0] == "-V") {
            std::printf("zorvport %s\n", tools::generated::kVersion);
            return tools::kExitOk;
        }
    }
    // A bare lower-case word is a mistyped subcommand far more often than an
    // instrument command; those are written otherwise ("*IDN?", "MEAS:VOLT?")
    // or after "--".
    if (!args.empty() && !args[0].empty() &&
        std::all_of(args[0].begin(), args[0].end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        std::string names;
        for (const tools::Subcommand& command : kSubcommands) {
            names += std::string(command.name) + ", ";
        }
        return tools::UsageError("", "\"" + args[0] + "\" is no subcommand (" + names +
                                         "help); an instrument command goes in capitals or after \"--\"");
    }
    // Anything else is the terminal's: its options, or commands for the instrument.
    return tools::RunTerminal(args);
}
