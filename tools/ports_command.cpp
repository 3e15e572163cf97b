// zorvport ports: the instruments this machine offers and the bridges that
// run on it, each with its instrument, COM name, tty and link, so that a
// client finds its path without copying it from a bridge's output.
#include "tools/bridge_registry.h"
#include "tools/instrument_sources.h"
#include "tools/subcommands.h"

#include <cstdio>
#include <unistd.h>

namespace tools {

namespace {

constexpr char kName[] = "ports";

std::vector<OptionSpec> Options()
{
    return {};
}

void Help()
{
    std::string directory, error;
    if (!RuntimeDirectory(&directory, &error)) {
        directory = error;
    }
    std::printf("usage: zorvport ports [-h|--help]\n"
                "Lists the instruments this machine offers (the simulated one, and each real\n"
                "USBTMC instrument by bus and address, VID:PID, serial number, maker and\n"
                "product, with why one cannot be opened) and the running bridges, each with\n"
                "its instrument, COM name, pseudo-terminal and link (serial clients open the\n"
                "link). Bridges register in %s.\n",
                directory.c_str());
}

std::string LinkTarget(const std::string& link)
{
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, size_t(length)) : "";
}

int Run(const std::vector<std::string>& argv)
{
    ParsedArgs args;
    if (const std::optional<int> exit = ReadArguments(kName, argv, Options(), Help, &args)) {
        return *exit;
    }
    std::string error;
    if (!CheckNoOperands(args, &error)) {
        return UsageError(kName, error);
    }
    bool ok = true;
    std::printf("instruments:\n");
    for (const InstrumentSource& source : InstrumentSources()) {
        std::vector<OfferedInstrument> found;
        if (!source.list(&found, &error)) {
            std::fprintf(stderr, "zorvport ports: %s instruments: %s\n", source.name, error.c_str());
            ok = false;
        }
        for (const OfferedInstrument& instrument : found) {
            std::printf("  %-10s %s  %s\n", source.name, instrument.id.c_str(), instrument.description.c_str());
            if (!instrument.problem.empty()) {
                std::printf("  %-10s   %s\n", "", instrument.problem.c_str());
            }
        }
        if (found.empty() && error.empty()) {
            std::printf("  %-10s none found\n", source.name);
        }
        error.clear();
    }
    std::string directory;
    if (!RuntimeDirectory(&directory, &error)) {
        std::fprintf(stderr, "zorvport ports: %s\n", error.c_str());
        return kExitFailed;
    }
    const std::vector<BridgeRecord> bridges = LiveBridges(directory);
    std::printf("bridges:%s\n", bridges.empty() ? " none running (zorvport bridge starts one)" : "");
    for (const BridgeRecord& bridge : bridges) {
        const bool linked = !bridge.tty.empty() && LinkTarget(bridge.link) == bridge.tty;
        std::printf("  %s  %s on %s  link %s%s  (pid %ld)\n", bridge.port.c_str(), bridge.instrument.c_str(),
                    bridge.tty.empty() ? "no tty (instrument away)" : bridge.tty.c_str(), bridge.link.c_str(),
                    bridge.tty.empty() || linked ? "" : " (taken over by another bridge)", bridge.pid);
    }
    return ok ? kExitOk : kExitFailed;
}

}  // namespace

int RunPorts(const std::vector<std::string>& args)
{
    return Run(args);
}

}  // namespace tools
