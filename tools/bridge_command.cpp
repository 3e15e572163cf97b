// zorvport bridge: the COM port as a pseudo-terminal, so that Linux serial
// clients (pyserial, PyVISA, picocom) reach the instrument. It translates
// between the tty and the Win32-style comm API as a Windows serial program
// would (tools/bridge.h); this file holds its options and its start.
#include "tools/bridge.h"
#include "tools/files.h"
#include "tools/instrument_options.h"
#include "tools/subcommands.h"

#include "host/core/host.h"

#include <cstdio>
#include <sys/stat.h>

namespace tools {

namespace {

constexpr char kName[] = "bridge";

std::vector<OptionSpec> Options()
{
    return WithInstrumentOptions({
        {"--link", "PATH", false,
         "the stable symlink to the pseudo-terminal (default: the COM name in\n"
         "$XDG_RUNTIME_DIR/zorvport/, or /tmp/zorvport-UID/ without it)"},
        {"--force", nullptr, false, "take the link over from a live bridge that serves it"},
        {"--raw", nullptr, false,
         "pass the client's bytes unchanged (by default its CR, LF or CR LF at a\n"
         "line end goes to the instrument as the instrument's terminator)"},
        {"--hangup-always", nullptr, false,
         "hang the client up whenever the instrument goes (by default only a\n"
         "dynamic port's client; a static port and its tty stay)"},
        {"--log", "FILE", false, "append what the client sent and received to FILE, with time stamps"},
    });
}

void Help()
{
    std::printf("usage: zorvport bridge [OPTIONS]\n"
                "Loads the driver on the kernel host, plugs the simulated USBTMC instrument in\n"
                "(or serves a real one, --usb),\n"
                "opens its COM port and offers it as a pseudo-terminal for Linux serial clients,\n"
                "printing its path and keeping a symlink to it. Bytes go both ways as they come.\n"
                "A client's line end becomes the instrument's terminator, except inside a\n"
                "binary block it sends; empty lines are dropped; an unfinished line is dropped\n"
                "when the client hangs up. The client's baud rate, character size, parity,\n"
                "stop bits and flow control go to the port through SetCommState (termios is\n"
                "polled every 100 ms); its tcflush becomes PurgeComm; modem-line ioctls do not\n"
                "reach the port. When the instrument goes, the client of a dynamic port is hung\n"
                "up (the tty and the link go, and come back with the instrument). Runs until\n"
                "SIGINT or SIGTERM. Standard input takes the terminal's dot commands (.unplug,\n"
                ".replug, .suspend, .resume, .status, .quit); \"zorvport ports\" lists the\n"
                "running bridges.\n\n%s\n%s",
                OptionHelp(Options()).c_str(), EnvironmentHelp().c_str());
}

int Run(const std::vector<std::string>& argv)
{
    ParsedArgs args;
    if (const std::optional<int> exit = ReadArguments(kName, argv, Options(), Help, &args)) {
        return *exit;
    }
    std::string error;
    InstrumentPlan plan;
    if (!CheckNoOperands(args, &error) || !PlanInstruments(args, &plan, &error)) {
        return UsageError(kName, error);
    }
    BridgeOptions options;
    options.force = args.Has("--force");
    options.mapLineEnds = !args.Has("--raw");
    options.hangUpAlways = args.Has("--hangup-always");
    std::string registryError;
    const bool registered = RuntimeDirectory(&options.registryDirectory, &registryError);
    if (!registered) {
        options.registryDirectory.clear();
    }
    const std::string givenLink = args.Value("--link");
    if (givenLink.empty() && !registered) {
        return UsageError(kName, "no folder for the default link: " + registryError + " (--link PATH names one)");
    }
    std::string reason;
    if (!givenLink.empty() && !CheckWritable(givenLink, &reason)) {
        struct stat info {};
        if (lstat(givenLink.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return UsageError(kName, "--link " + givenLink + ": " + reason);
        }
    }
    if (!givenLink.empty() && !CheckLinkFree(AbsolutePath(givenLink), options.force, &error)) {
        return UsageError(kName, error);
    }
    ExchangeLog log;
    if (args.Has("--log") && !log.Open(args.Value("--log"), &error)) {
        return UsageError(kName, error);
    }
    if (!registered) {
        std::fprintf(stderr, "zorvport bridge: not listed by \"zorvport ports\": %s\n", registryError.c_str());
    }
    StopBridgeOnSignals();

    Session session(stderr);
    session.UseOverlappedIo();  // the port reader waits while the client's bytes go out
    bool ok = StartSession(plan, &session, &error);
    if (ok) {
        options.link = givenLink.empty() ? options.registryDirectory + "/" + host::Utf8(session.PortName())
                                         : AbsolutePath(givenLink);
        Bridge bridge(&session, options, log.IsOpen() ? &log : nullptr);
        ok = bridge.Open(&error);
        if (ok) {
            const std::string terminator = session.Terminator();
            std::printf("bridge: %s on %s, link %s\n", host::Utf8(session.PortName()).c_str(), bridge.Tty().c_str(),
                        options.link.c_str());
            std::printf("bridge: %s\n", options.mapLineEnds ? ("a client's CR, LF or CR LF ends its line, sent on as " +
                                                               TerminatorName(terminator) + " (--raw: bytes unchanged)")
                                                                  .c_str()
                                                            : "the client's bytes pass unchanged (--raw)");
            std::fflush(stdout);
            bridge.Run();
            std::fprintf(stderr, "bridge: stopping\n");
        }
    }
    if (!ok) {
        std::fprintf(stderr, "zorvport bridge: %s\n", error.c_str());
    }
    ok = FinishSession(plan, &session) && ok;
    return ok ? kExitOk : kExitFailed;
}

}  // namespace

int RunBridge(const std::vector<std::string>& args)
{
    return Run(args);
}

}  // namespace tools
