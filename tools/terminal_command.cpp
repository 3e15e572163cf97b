// zorvport [terminal]: the instrument behind its COM port, a command at a
// time. Interactive with line editing and history when standard input is a
// terminal; otherwise the commands come from the arguments, a script file or
// standard input (never waiting for a terminal), each query's answer goes to
// standard output on its own line in query order (an empty line, or an
// "error" member in --json, for one that failed), diagnostics to standard
// error, and the exit status is 1 after any failed command. Ctrl-C stops
// what runs, not the program (tools/interrupt.h).
#include "tools/answer_view.h"
#include "tools/block_save.h"
#include "tools/exchange_log.h"
#include "tools/files.h"
#include "tools/instrument_options.h"
#include "tools/interrupt.h"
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
constexpr int kExitInterrupted = 130;  // as a shell reports a program ended by SIGINT
constexpr char kErrorQuery[] = "SYST:ERR?";
constexpr char kClockHelp[] = "  ZORV_CLOCK=virtual     the host's virtual clock, which moves only when every\n"
                              "                         host thread waits: time-outs and answer delays take no\n"
                              "                         wall time (the simulated instruments only)\n";

std::vector<OptionSpec> Options()
{
    return WithInstrumentOptions({
        {"--script", "FILE", false, "run the commands of FILE, one a line (\"-\": standard input)"},
        {"--timeout", "MS", false, "how long a query waits for its answer (default 5000)"},
        {"--save", "FILE", false, "write the data of binary-block answers to FILE (the last one stays)"},
        {"--csv", "FILE", false, "write their samples to FILE as CSV, scaled by the last preamble seen"},
        {"--plot", "FILE.svg", false, "plot their samples to FILE.svg, scaled by the last preamble seen"},
        {"--echo", nullptr, false, "print each query before its answer: QUERY<TAB>ANSWER"},
        {"--json", nullptr, false,
         "print one JSON object a line per query: query, answer, seconds, error\n"
         "(null when it worked) and, after a time-out, instrument_error"},
        {"--log", "FILE", false, "append what was sent and received to FILE, with time stamps"},
    });
}

void Help()
{
    std::printf("usage: zorvport [terminal] [OPTIONS] [COMMAND...]\n"
                "Loads the driver on the kernel host, plugs the simulated USBTMC instrument in\n"
                "(or serves a real one, --usb) "
                "and talks to it through its COM port. With COMMANDs or --script the commands\n"
                "run in order: each query's answer on standard output on a line of its own, in\n"
                "query order, an empty line for a query that failed (--echo and --json say\n"
                "more), diagnostics on standard error; after a time-out the instrument's error\n"
                "queue is read once and shown. The exit status is 1 when any command failed,\n"
                "2 for bad arguments, 130 when Ctrl-C stopped it. Without them, standard input\n"
                "is read: as an interactive terminal with line editing and history when it is\n"
                "one (Ctrl-C stops a query, twice within a second or Ctrl-D leaves), as a\n"
                "script otherwise. A line holding '?' is a query and waits for its answer.\n"
                "Binary blocks are shown as their size and first bytes.\n\n%s\n"
                "terminal commands (a leading dot keeps them apart from the instrument's):\n%s\n%s",
                OptionHelp(Options()).c_str(), TerminalCommandHelp().c_str(), (EnvironmentHelp() + kClockHelp).c_str());
}

// The clock ZORV_CLOCK names. A real instrument's bus waits outside the
// host, where the virtual clock cannot follow it.
bool ChooseClock(const InstrumentPlan& plan, host::ClockMode* clock, std::string* error)
{
    const char* text = std::getenv("ZORV_CLOCK");
    const std::string name = text != nullptr ? text : "";
    if (name.empty() || name == "real") {
        *clock = host::ClockMode::Real;
        return true;
    }
    if (name != "virtual") {
        *error = "ZORV_CLOCK=" + name + ": the clocks are real and virtual";
        return false;
    }
    if (plan.instruments.usb) {
        *error = "ZORV_CLOCK=virtual is for the simulated instruments, not --usb";
        return false;
    }
    *clock = host::ClockMode::Virtual;
    return true;
}

enum class OutputMode { Text, Echo, Json };

// What became of one query, as the script mode prints it.
struct QueryOutcome {
    std::string query;
    std::string shown;  // the answer as one printable line; empty when none came
    double seconds = 0;
    std::string error;            // empty when it worked
    std::string instrumentError;  // the error queue's first entry, read after a time-out
};

class Terminal {
public:
    Terminal(Session* session, unsigned timeoutMs, std::string savePath, BlockFiles blockFiles, OutputMode mode,
             bool interactive, ExchangeLog* log)
        : mSession(session), mTimeoutMs(timeoutMs), mSavePath(std::move(savePath)), mBlockFiles(std::move(blockFiles)),
          mMode(mode), mInteractive(interactive), mOwnOutput(interactive ? stdout : stderr), mLog(log)
    {}

    // One line; false when it failed. *quit set by .quit.
    bool Run(const std::string& line, bool* quit)
    {
        // ParseTerminalLine decides everything about the line's form, so the cases below only act.
        // A blank or comment line counts as success and cannot turn a script's result to failure.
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
    // Always returns false, so a caller prints its reason and fails in one return statement.
    bool Fail(const std::string& message)
    {
        std::fprintf(stderr, "zorvport: %s\n", message.c_str());
        return false;
    }

    bool Command(const TerminalInput& input, bool* quit)
    {
        switch (input.command) {
        case TerminalCommand::Help: std::fputs(TerminalCommandHelp().c_str(), mOwnOutput); return true;
        case TerminalCommand::Quit: *quit = true; return true;
        case TerminalCommand::Status: std::fputs(mSession->Status().c_str(), mOwnOutput); return true;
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

    // Text for the instrument; a query waits for its answer.
    bool Send(const std::string& command)
    {
        const bool query = IsQuery(command);
        QueryOutcome outcome;
        outcome.query = command;
        std::string error;
        if (!mSession->PortOpen()) {
            error = "port " + host::Utf8(mSession->PortName()) + " is closed (.replug plugs the instrument in)";
        } else if (mDiscardPending) {
            // The answer a Ctrl-C stopped is over once this returns; none of it is left.
            mDiscardPending = false;
            mSession->FinishDiscard(&error);
        }
        if (!error.empty() || !Write(command, &error)) {
            mSession->PrintNewEvents();
            outcome.error = error;
            return query ? Report(outcome) : Fail(error);
        }
        if (!query) {
            mSession->PrintNewEvents();
            return true;
        }
        const bool showProgress = isatty(STDERR_FILENO) != 0;
        const Answer answer = mSession->ReadAnswer(
            mTimeoutMs,
            [&](size_t received, size_t expected) {
                if (showProgress) {
                    std::fprintf(stderr, "\r%s", Progress(received, expected).c_str());
                }
            },
            &Interrupted());
        if (showProgress && answer.bytes.size() >= kLargeAnswerBytes) {
            std::fputs("\r\x1b[K", stderr);
        }
        mSession->PrintNewEvents();
        if (mLog != nullptr && !answer.bytes.empty()) {
            mLog->Received(answer.bytes);
        }
        outcome.seconds = answer.seconds;
        if (answer.interrupted) {
            // The link aborts the answer when the empty command arrives; what
            // of it still comes is dropped before the next command goes.
            mDiscardPending = mSession->BeginDiscard(&error);
            if (mLog != nullptr) {
                mLog->Note("interrupted");
            }
            std::fprintf(stderr, "%szorvport: interrupted; the answer to \"%s\" is dropped%s\n",
                         mInteractive ? "\n" : "", command.c_str(),
                         mInteractive ? " (Ctrl-C again within a second leaves)" : "");
            mInterrupted = true;
            return false;
        }
        if (answer.bytes.empty()) {
            outcome.error = "no answer to \"" + command + "\" within " + std::to_string(mTimeoutMs) +
                            " ms (--timeout or .timeout waits longer)";
            outcome.instrumentError = ReadErrorQueue(command);
            return Report(outcome);
        }
        Show(answer, &outcome);
        if (!answer.complete) {
            outcome.error = "the answer to \"" + command + "\" stopped after " + std::to_string(answer.bytes.size()) +
                            " bytes: nothing more within " + std::to_string(mTimeoutMs) + " ms";
            outcome.instrumentError = ReadErrorQueue(command);
        }
        return Report(outcome);
    }

    bool Write(const std::string& command, std::string* error)
    {
        const std::string line = command + mSession->Terminator();
        if (mLog != nullptr) {
            mLog->Sent(line);
        }
        return mSession->Write(line, mTimeoutMs, error);
    }

    // After a time-out the instrument has usually said why in its error
    // queue (an unknown query answers nothing). The late answer, if one is
    // still coming, is aborted and dropped first, so it cannot be taken for
    // the queue's.
    std::string ReadErrorQueue(const std::string& failed)
    {
        std::string error;
        if (failed == kErrorQuery || !mSession->BeginDiscard(&error) || !mSession->FinishDiscard(&error) ||
            !Write(kErrorQuery, &error)) {
            return "";
        }
        const Answer answer = mSession->ReadAnswer(mTimeoutMs, {}, &Interrupted());
        if (mLog != nullptr && !answer.bytes.empty()) {
            mLog->Received(answer.bytes);
        }
        if (!answer.complete) {
            mDiscardPending = mSession->BeginDiscard(&error);
            return "";
        }
        return PrintableText(answer.bytes.substr(0, answer.bytes.size() - 1));
    }

    void Show(const Answer& answer, QueryOutcome* outcome)
    {
        const std::optional<BlockAnswer> block = ParseBlock(answer.bytes);
        if (!block) {
            std::string text = answer.bytes;
            if (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            outcome->shown = PrintableText(text, text.size());
            mBlockFiles.NoteAnswer(text);
        } else {
            outcome->shown = DescribeAnswer(answer.bytes);
            mBlockFiles.Write(std::string_view(answer.bytes).substr(block->headerBytes, block->dataBytes), stderr);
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
        }
        if (answer.bytes.size() >= kLargeAnswerBytes) {
            std::fprintf(stderr, "%s\n", Throughput(answer.bytes.size(), answer.seconds).c_str());
        }
    }

    // The query's line on standard output; its error on standard error.
    bool Report(const QueryOutcome& outcome)
    {
        if (!outcome.error.empty()) {
            std::fprintf(stderr, "zorvport: %s%s\n", outcome.error.c_str(),
                         outcome.instrumentError.empty()
                             ? ""
                             : ("; the instrument's error queue: " + outcome.instrumentError).c_str());
        }
        switch (mMode) {
        case OutputMode::Text:
            if (!mInteractive || !outcome.shown.empty()) {
                std::printf("%s\n", outcome.shown.c_str());
            }
            break;
        case OutputMode::Echo: std::printf("%s\t%s\n", outcome.query.c_str(), outcome.shown.c_str()); break;
        case OutputMode::Json:
            std::printf("{\"query\": %s, \"answer\": %s, \"seconds\": %.6f, \"error\": %s%s}\n",
                        JsonString(outcome.query).c_str(),
                        outcome.shown.empty() && !outcome.error.empty() ? "null" : JsonString(outcome.shown).c_str(),
                        outcome.seconds, outcome.error.empty() ? "null" : JsonString(outcome.error).c_str(),
                        outcome.instrumentError.empty()
                            ? ""
                            : (", \"instrument_error\": " + JsonString(outcome.instrumentError)).c_str());
            break;
        }
        std::fflush(stdout);
        return outcome.error.empty();
    }

public:
    // Whether a Ctrl-C stopped the last command; cleared by the call.
    bool TakeInterrupted()
    {
        const bool was = mInterrupted;
        mInterrupted = false;
        return was;
    }

private:
    Session* mSession;
    unsigned mTimeoutMs;
    std::string mSavePath;
    BlockFiles mBlockFiles;
    OutputMode mMode;
    bool mInteractive;
    std::FILE* mOwnOutput;  // what the dot commands print: standard output only at a terminal
    ExchangeLog* mLog;
    bool mDiscardPending = false;  // an interrupted answer may still be arriving
    bool mInterrupted = false;
};

// Commands in order until the end, .quit or Ctrl-C; exit status.
template <typename NextLine>
int RunCommands(Terminal& terminal, NextLine next)
{
    bool ok = true;
    bool quit = false;
    std::string line;
    while (!quit && !Interrupted().load() && next(&line)) {
        ok = terminal.Run(line, &quit) && ok;
    }
    if (terminal.TakeInterrupted() || Interrupted().load()) {
        std::fprintf(stderr, "zorvport: stopped by Ctrl-C\n");
        return kExitInterrupted;
    }
    return ok ? kExitOk : kExitFailed;
}

int RunScript(Terminal& terminal, std::FILE* input)
{
    char* buffer = nullptr;
    size_t capacity = 0;
    const int status = RunCommands(terminal, [&](std::string* line) {
        if (getline(&buffer, &capacity, input) < 0) {
            return false;
        }
        *line = buffer;
        return true;
    });
    std::free(buffer);
    return status;
}

int RunInteractive(Terminal& terminal, const Session& session)
{
    std::fprintf(stderr, "Type instrument commands (\"*IDN?\"), .help for the terminal's own; Ctrl-C stops a "
                         "query, Ctrl-D leaves.\n");
    LineEditor editor(TerminalCommandNames());
    const std::string prompt = host::Utf8(session.PortName()) + "> ";
    bool quit = false;
    std::string line;
    while (!quit && !LeaveRequested()) {
        ClearInterrupt();
        const LineEditor::Result read = editor.Read(prompt, &line);
        if (read == LineEditor::Result::End) {
            std::fputs("\n", stderr);
            break;
        }
        if (read == LineEditor::Result::Line) {
            terminal.Run(line, &quit);
            terminal.TakeInterrupted();
        }
    }
    return kExitOk;
}

int Run(const std::vector<std::string>& argv)
{
    ParsedArgs args;
    if (const std::optional<int> exit = ReadArguments(kName, argv, Options(), Help, &args)) {
        return *exit;
    }
    std::string error;
    InstrumentPlan plan;
    if (!PlanInstruments(args, &plan, &error) || !ChooseClock(plan, &plan.clock, &error)) {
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
    if (args.Has("--echo") && args.Has("--json")) {
        return UsageError(kName, "--echo and --json are two ways to print answers; give one");
    }
    const OutputMode mode = args.Has("--json")   ? OutputMode::Json
                            : args.Has("--echo") ? OutputMode::Echo
                                                 : OutputMode::Text;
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
    ExchangeLog log;
    if (args.Has("--log") && !log.Open(args.Value("--log"), &error)) {
        return UsageError(kName, error);
    }
    const bool interactive =
        args.operands.empty() && script == nullptr && scriptPath != "-" && isatty(STDIN_FILENO) != 0;
    CatchInterrupts();

    Session session(stderr);
    int status = kExitOk;
    if (!StartSession(plan, &session, &error)) {
        std::fprintf(stderr, "zorvport: %s\n", error.c_str());
        status = kExitFailed;
    } else {
        Terminal terminal(&session, static_cast<unsigned>(timeoutMs), args.Value("--save"),
                          BlockFiles(args.Value("--csv"), args.Value("--plot")), mode, interactive,
                          log.IsOpen() ? &log : nullptr);
        if (!args.operands.empty()) {
            size_t next = 0;
            status = RunCommands(terminal, [&](std::string* line) {
                if (next == args.operands.size()) {
                    return false;
                }
                *line = args.operands[next++];
                return true;
            });
        } else if (script != nullptr) {
            status = RunScript(terminal, script);
        } else if (!interactive) {
            status = RunScript(terminal, stdin);
        } else {
            status = RunInteractive(terminal, session);
        }
    }
    if (script != nullptr) {
        std::fclose(script);
    }
    if (!FinishSession(plan, &session) && status == kExitOk) {
        status = kExitFailed;
    }
    return status;
}

}  // namespace

int RunTerminal(const std::vector<std::string>& args)
{
    return Run(args);
}

}  // namespace tools
