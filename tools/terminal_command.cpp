// zorvport [terminal]: the instrument behind its COM port, a command at a
// time. Interactive with line editing and history when standard input is a
// terminal; otherwise the commands come from the arguments, a script file or
// standard input (never waiting for a terminal), answers go to standard
// output, diagnostics to standard error, and the exit status is 1 after any
// failed command.
#include "tools/answer_view.h"
#include "tools/block_save.h"
#include "tools/files.h"
#include "tools/instrument_options.h"
#include "tools/line_editor.h"
#include "tools/subcommands.h"
#include "tools/terminal_input.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace tools {

namespace {

constexpr char kName[] = "terminal";
constexpr unsigned kDefaultTimeoutMs = 5000;

std::vector<OptionSpec> Options()
{
    return WithInstrumentOptions({
        {"--script", "FILE", false, "run the commands of FILE, one a line (\"-\": standard input)"},
        {"--timeout", "MS", false, "how long a query waits for its answer (default 5000)"},
        {"--save", "FILE", false, "write the data of binary-block answers to FILE (the last one stays)"},
        {"--csv", "FILE", false, "write their samples to FILE as CSV, scaled by the last preamble seen"},
        {"--plot", "FILE.svg", false, "plot their samples to FILE.svg, scaled by the last preamble seen"},
    });
}

void Help()
{
    std::printf("usage: zorvport [terminal] [OPTIONS] [COMMAND...]\n"
                "Loads the driver on the kernel host, plugs the simulated USBTMC instrument in\n"
                "and talks to it through its COM port. With COMMANDs or --script the commands\n"
                "run in order, answers on standard output and diagnostics on standard error;\n"
                "the exit status is 1 when any failed (an answer that did not come in time\n"
                "included), 2 for bad arguments. Without them, standard input is read: as an\n"
                "interactive terminal with line editing and history when it is one, as a\n"
                "script otherwise. A line holding '?' is a query and waits for its answer.\n"
                "Binary blocks are shown as their size and first bytes.\n\n%s\n"
                "terminal commands (a leading dot keeps them apart from the instrument's):\n%s\n%s",
                OptionHelp(Options()).c_str(), TerminalCommandHelp().c_str(), EnvironmentHelp().c_str());
}

class Terminal {
public:
    Terminal(Session* session, unsigned timeoutMs, std::string savePath, BlockFiles blockFiles)
        : mSession(session), mTimeoutMs(timeoutMs), mSavePath(std::move(savePath)), mBlockFiles(std::move(blockFiles))
    {}

    // One line; false when it failed. *quit set by .quit.
    bool Run(const std::string& line, bool* quit)
    {
        const TerminalInput input = ParseTerminalLine(line);
        switch (input.kind) {
        case TerminalInput::Kind::Empty: return true;
        case TerminalInput::Kind::Error: return Fail(input.text);
        case TerminalInput::Kind::Instrument: return Send(input.text);
        case TerminalInput::Kind::Command: return Command(input, quit);
        }
        return false;
    }

private:
    bool Fail(const std::string& message)
    {
        std::fprintf(stderr, "zorvport: %s\n", message.c_str());
        return false;
    }

    bool Command(const TerminalInput& input, bool* quit)
    {
        switch (input.command) {
        case TerminalCommand::Help: std::fputs(TerminalCommandHelp().c_str(), stdout); return true;
        case TerminalCommand::Quit: *quit = true; return true;
        case TerminalCommand::Status: std::fputs(mSession->Status().c_str(), stdout); return true;
        case TerminalCommand::Unplug: return mSession->Unplug();
        case TerminalCommand::Replug: return mSession->Replug();
        case TerminalCommand::Suspend: return mSession->Suspend();
        case TerminalCommand::Resume: return mSession->Resume();
        case TerminalCommand::Save: {
            std::string reason;
            if (!CheckWritable(input.argument, &reason)) {
                return Fail(".save " + input.argument + ": " + reason);
            }
            mSavePath = input.argument;
            std::fprintf(stderr, "binary blocks go to %s\n", AbsolutePath(mSavePath).c_str());
            return true;
        }
        case TerminalCommand::Csv:
        case TerminalCommand::Plot: return SetBlockFile(input);
        case TerminalCommand::Timeout:
            mTimeoutMs = input.timeoutMs;
            std::fprintf(stderr, "queries wait %u ms for their answers\n", mTimeoutMs);
            return true;
        }
        return false;
    }

    bool SetBlockFile(const TerminalInput& input)
    {
        const bool csv = input.command == TerminalCommand::Csv;
        std::string reason;
        if (!CheckWritable(input.argument, &reason)) {
            return Fail((csv ? ".csv " : ".plot ") + input.argument + ": " + reason);
        }
        csv ? mBlockFiles.SetCsvPath(input.argument) : mBlockFiles.SetPlotPath(input.argument);
        std::fprintf(stderr, "binary blocks %s %s\n", csv ? "as CSV go to" : "are plotted to",
                     AbsolutePath(input.argument).c_str());
        return true;
    }

    bool Send(const std::string& command)
    {
        if (!mSession->PortOpen()) {
            return Fail("port " + host::Utf8(mSession->PortName()) + " is closed (.replug plugs the instrument in)");
        }
        std::string error;
        if (!mSession->Write(command + "\n", mTimeoutMs, &error)) {
            mSession->PrintNewEvents();
            return Fail(error);
        }
        if (!IsQuery(command)) {
            mSession->PrintNewEvents();
            return true;
        }
        const bool showProgress = isatty(STDERR_FILENO) != 0;
        const Answer answer = mSession->ReadAnswer(mTimeoutMs, [&](size_t received, size_t expected) {
            if (showProgress) {
                std::fprintf(stderr, "\r%s", Progress(received, expected).c_str());
            }
        });
        if (showProgress && answer.bytes.size() >= kLargeAnswerBytes) {
            std::fputs("\r\x1b[K", stderr);
        }
        mSession->PrintNewEvents();
        if (answer.bytes.empty()) {
            return Fail("no answer to \"" + command + "\" within " + std::to_string(mTimeoutMs) +
                        " ms (--timeout or .timeout waits longer)");
        }
        Show(answer);
        if (!answer.complete) {
            return Fail("the answer to \"" + command + "\" stopped after " + std::to_string(answer.bytes.size()) +
                        " bytes: nothing more within " + std::to_string(mTimeoutMs) + " ms");
        }
        return true;
    }

    void Show(const Answer& answer)
    {
        const std::optional<BlockAnswer> block = ParseBlock(answer.bytes);
        if (!block) {
            std::string text = answer.bytes;
            if (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            std::printf("%s\n", PrintableText(text, text.size()).c_str());
            mBlockFiles.NoteAnswer(text);
        } else {
            std::printf("%s\n", DescribeAnswer(answer.bytes).c_str());
            if (!mSavePath.empty()) {
                std::string reason;
                const std::string data = answer.bytes.substr(block->headerBytes, block->dataBytes);
                if (WriteWholeFile(mSavePath, data, &reason)) {
                    std::fprintf(stderr, "block data saved to %s (%zu bytes)\n", AbsolutePath(mSavePath).c_str(),
                                 data.size());
                } else {
                    std::fprintf(stderr, "zorvport: %s: %s\n", mSavePath.c_str(), reason.c_str());
                }
            }
            mBlockFiles.Write(std::string_view(answer.bytes).substr(block->headerBytes, block->dataBytes), stderr);
        }
        if (answer.bytes.size() >= kLargeAnswerBytes) {
            std::fprintf(stderr, "%s\n", Throughput(answer.bytes.size(), answer.seconds).c_str());
        }
        std::fflush(stdout);
    }

    Session* mSession;
    unsigned mTimeoutMs;
    std::string mSavePath;
    BlockFiles mBlockFiles;
};

// Lines from a file or a stream, until the end or .quit; false when any failed.
bool RunScript(Terminal& terminal, std::FILE* input)
{
    bool ok = true;
    bool quit = false;
    char* line = nullptr;
    size_t capacity = 0;
    while (!quit && getline(&line, &capacity, input) >= 0) {
        ok = terminal.Run(line, &quit) && ok;
    }
    std::free(line);
    return ok;
}

bool RunInteractive(Terminal& terminal, const Session& session)
{
    std::fprintf(stderr, "Type instrument commands (\"*IDN?\"), .help for the terminal's own; Ctrl-D leaves.\n");
    std::vector<std::string> history;
    const std::string prompt = host::Utf8(session.PortName()) + "> ";
    bool quit = false;
    std::string line;
    while (!quit && ReadLine(prompt, &history, &line)) {
        terminal.Run(line, &quit);
    }
    return true;
}

int Run(const std::vector<std::string>& argv)
{
    ParsedArgs args;
    if (const std::optional<int> exit = ReadArguments(kName, argv, Options(), Help, &args)) {
        return *exit;
    }
    std::string error;
    InstrumentPlan plan;
    if (!PlanInstruments(args, &plan, &error)) {
        return UsageError(kName, error);
    }
    unsigned long timeoutMs = kDefaultTimeoutMs;
    if (args.Has("--timeout")) {
        const TerminalInput parsed = ParseTerminalLine(".timeout " + args.Value("--timeout"));
        if (parsed.kind != TerminalInput::Kind::Command) {
            return UsageError(kName, "--timeout" + parsed.text.substr(parsed.text.find(' ')));
        }
        timeoutMs = parsed.timeoutMs;
    }
    const std::string scriptPath = args.Value("--script");
    if (!scriptPath.empty() && !args.operands.empty()) {
        return UsageError(kName, "give commands as arguments or with --script, not both");
    }
    std::FILE* script = nullptr;
    if (!scriptPath.empty() && scriptPath != "-") {
        script = std::fopen(scriptPath.c_str(), "r");
        if (script == nullptr) {
            return UsageError(kName, "--script " + scriptPath + ": cannot be read: " + std::strerror(errno));
        }
    }
    std::string reason;
    for (const char* option : {"--save", "--csv", "--plot"}) {
        if (args.Has(option) && !CheckWritable(args.Value(option), &reason)) {
            return UsageError(kName, option + (" " + args.Value(option)) + ": " + reason);
        }
    }

    Session session(stderr);
    bool ok = StartSession(plan, &session, &error);
    if (!ok) {
        std::fprintf(stderr, "zorvport: %s\n", error.c_str());
    } else {
        Terminal terminal(&session, static_cast<unsigned>(timeoutMs), args.Value("--save"),
                          BlockFiles(args.Value("--csv"), args.Value("--plot")));
        if (!args.operands.empty()) {
            bool quit = false;
            for (size_t i = 0; i < args.operands.size() && !quit; i++) {
                ok = terminal.Run(args.operands[i], &quit) && ok;
            }
        } else if (script != nullptr) {
            ok = RunScript(terminal, script);
        } else if (scriptPath == "-" || isatty(STDIN_FILENO) == 0) {
            ok = RunScript(terminal, stdin);
        } else {
            ok = RunInteractive(terminal, session);
        }
    }
    if (script != nullptr) {
        std::fclose(script);
    }
    ok = FinishSession(plan, &session) && ok;
    return ok ? kExitOk : kExitFailed;
}

}  // namespace

int RunTerminal(const std::vector<std::string>& args)
{
    return Run(args);
}

}  // namespace tools
