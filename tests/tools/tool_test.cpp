// The zorvport command as a user runs it: what it says to bad arguments
// before any work starts, and what a run leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the built command through the shell and judges it by its exit status, its two output
// streams and the files it leaves. The fixture gives each test a directory of its own; Run sends
// both streams to files there and reads them back into an Outcome. Each run overwrites those two
// files, but an Outcome holds its own copy of the text. Traces are checked by walking the pcap
// file itself and comparing that count with the number the command reports.
struct Outcome {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Reads in binary so that line ends and pcap bytes come back unchanged. A file that cannot be
// opened gives an empty string, so callers see a missing file as a failed comparison.
std::string ReadAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Makes one shell word of arg. Inside single quotes only the quote itself is special, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Without
// this the shell could expand the * and ? of *IDN? as a file pattern.
std::string Quoted(const std::string& arg)
{
    std::string quoted = "'";
    for (char c : arg) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

class Tool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run at the same time out of each other's files.
        dir = std::filesystem::temp_directory_path() / ("zorv-tool-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    // Removing the directory after each test means that a later one cannot find an old trace or
    // export and pass on it.
    void TearDown() override { std::filesystem::remove_all(dir); }

    // An empty name gives the directory itself, which the tests use as a path that exists but
    // cannot be written as a file.
    std::string Path(const std::string& name) const { return (dir / name).string(); }

    // Runs the command with stdin from /dev/null, as CI does.
    Outcome Run(const std::vector<std::string>& args, const std::string& env = "",
                const std::string& stdinPath = "/dev/null")
    {
        return Finish(Start(args, env, stdinPath, "run"), "run");
    }

    // Starts the command as Run does without waiting for it, its output in
    // files of its own (named by name), so that runs can go side by side.
    pid_t Start(const std::vector<std::string>& args, const std::string& env, const std::string& stdinPath,
                const std::string& name)
    {
        std::string command = "exec env -u ZORV_TRACE " + env + " " + Quoted(ZORV_TOOL);
        for (const std::string& arg : args) {
            command += " " + Quoted(arg);
        }
        command +=
            " <" + Quoted(stdinPath) + " >" + Quoted(Path(name + ".stdout")) + " 2>" + Quoted(Path(name + ".stderr"));
        const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
        return pid;
    }

    struct Invocation {
        std::vector<std::string> args;
        std::string env;
        std::string stdinPath = "/dev/null";
    };
    // Every run at once, as Start does them; the outcomes in their order.
    std::vector<Outcome> RunSideBySide(const std::vector<Invocation>& runs)
    {
        std::vector<pid_t> pids;
        for (size_t i = 0; i < runs.size(); i++) {
            pids.push_back(Start(runs[i].args, runs[i].env, runs[i].stdinPath, "run" + std::to_string(i)));
        }
        std::vector<Outcome> outcomes;
        for (size_t i = 0; i < pids.size(); i++) {
            outcomes.push_back(Finish(pids[i], "run" + std::to_string(i)));
        }
        return outcomes;
    }

    Outcome Finish(pid_t pid, const std::string& name)
    {
        int status = 0;
        Outcome outcome;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
            return outcome;
        }
        outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = ReadAll(Path(name + ".stdout"));
        outcome.err = ReadAll(Path(name + ".stderr"));
        return outcome;
    }

    std::filesystem::path dir;
};

// The records of a pcap file, counted from its record headers, and how many
// of them have an earlier time than the record before.
struct PcapCount {
    size_t records = 0;
    size_t backwards = 0;
};

// Steps from record header to record header without looking at the data. The first header is at
// 24; if it reports 64 captured bytes, the next is at 24 + 16 + 64 = 104.
PcapCount CountPcap(const std::string& bytes)
{
    constexpr size_t kFileHeader = 24;
    constexpr size_t kRecordHeader = 16;
    PcapCount count;
    uint64_t last = 0;
    // A file with no room for a whole record header after the file header has no records, and a
    // header cut off at the end is not counted. A last record whose data is cut short still
    // counts, since only its header is checked to fit.
    for (size_t at = kFileHeader; at + kRecordHeader <= bytes.size(); count.records++) {
        uint32_t header[4];  // seconds, microseconds, captured, original
        // Copied out because a record can start at an offset that is not aligned for a uint32_t.
        // The fields are taken in this machine's byte order, so the file must be written in the
        // same order.
        std::memcpy(header, bytes.data() + at, sizeof header);
        // The seconds are widened before the multiplication; in 32 bits it would overflow from
        // 4295 seconds on.
        const uint64_t time = uint64_t(header[0]) * 1000000 + header[1];
        // Equal times are in order, and the first record cannot count, as last starts at zero.
        count.backwards += time < last ? 1 : 0;
        last = time;
        // The captured length is what the file stores; the original length may be larger and would
        // lead past the next header.
        at += kRecordHeader + header[2];
    }
    return count;
}

TEST_F(Tool, BadArgumentsGetOneLineAndAPointerToTheHelpAndNothingRuns)
{
    std::ofstream(Path("typed.reg"), std::ios::binary)
        << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_5A56&PID_0488\\ZS000001"
           "\\Device Parameters]\r\n\"ReadBufferSize\"=\"4096\"\r\n";
    const struct {
        std::vector<std::string> args;
        std::string env;
        std::string error;  // standard error is one line holding this, then the help's pointer
    } cases[] = {
        {{"brigde"},
         "",
         "zorvport: \"brigde\" is no subcommand (terminal, bridge, ports, run, help); an instrument command "
         "goes in capitals or after \"--\""},
        {{"--bogus"}, "", "zorvport terminal: unknown option \"--bogus\" (accepted: --script, --timeout, --save, "},
        {{"terminal", "--speed", "super"}, "", "zorvport terminal: --speed takes full or high, not \"super\""},
        {{"--vid", "0x1g"}, "", "--vid takes a hexadecimal number from 0x1 to 0xffff, not \"0x1g\""},
        {{"--instruments=9"}, "", "--instruments takes a number from 1 to 8, not \"9\""},
        {{"--serial", "A/B"}, "", "--serial takes letters and digits only"},
        {{"--timeout", "0"}, "", "--timeout takes milliseconds from 1 to 3600000, not \"0\""},
        {{"--script", Path("absent.txt")}, "", "--script " + Path("absent.txt") + ": cannot be read: No such file"},
        {{"--script", Path("absent.txt"), "*IDN?"}, "", "give commands as arguments or with --script, not both"},
        {{"--save", Path("")}, "", "--save " + Path("") + ": cannot be written: it is a directory"},
        {{"run", "--pcap"}, "", "zorvport run: --pcap needs a value: --pcap FILE"},
        {{"--pcap"}, "", "zorvport terminal: --pcap needs a value: --pcap FILE"},
        {{"run", "--pcap", "a.pcap", "--pcap=b.pcap"}, "", "zorvport run: --pcap is given twice"},
        {{"help", "brigde"}, "", "zorvport help: takes one subcommand name, not \"brigde\""},
        {{"ports", "--all"}, "", "zorvport ports: unknown option \"--all\""},
        {{"--echo", "--json", "*IDN?"}, "", "--echo and --json are two ways to print answers; give one"},
        {{"run", "--bogus"}, "", "zorvport run: unknown option \"--bogus\" (accepted: --pcap, --settings, --set, "},
        {{"run", "extra"}, "", "zorvport run: takes no arguments, only options (got \"extra\")"},
        {{"bridge", "extra"}, "", "zorvport bridge: takes no arguments, only options (got \"extra\")"},
        {{"run", "--pcap=" + Path("missing/t.pcap")},
         "",
         "--pcap " + Path("missing/t.pcap") + ": cannot be written: directory " + Path("missing") +
             ": No such file or directory"},
        {{"run", "--export", Path("")}, "", "cannot be written: it is a directory"},
        {{"run", "--export", Path("e.reg"), "--pcap", Path("e.reg")}, "", "--export and --pcap name the same file"},
        {{"run", "--export-format=regedit4"}, "", "--export-format needs --export FILE.reg"},
        {{"run", "--export", Path("e.reg"), "--export-format", "utf8"},
         "",
         "--export-format takes utf16 or regedit4, not \"utf8\""},
        {{"run", "--settings", Path("absent.reg")},
         "",
         "settings " + Path("absent.reg") + ": cannot be read: No such file or directory"},
        {{"run", "--settings", Path("typed.reg")}, "", "\"ReadBufferSize\" must be a number (REG_DWORD)"},
        {{"run", "--set", "ReadBufferSize=big"}, "", "ReadBufferSize takes a number"},
        {{"run", "--set", "Nope=1"}, "", "unknown setting \"Nope\" (the driver reads: ReadBufferSize, "},
        {{"run"}, "ZORV_SEED=lucky", "ZORV_SEED=lucky is not a number"},
        {{"run"}, "ZORV_TICK_100NS=0", "ZORV_TICK_100NS=0: the tick takes 1 to 4294967295 units of 100 ns"},
        {{"run"},
         "ZORV_TRACE=lnik",
         "ZORV_TRACE names an unknown area \"lnik\" (areas: frame, usb, link, serial, all)"},
        {{"*IDN?"}, "ZORV_CLOCK=fast", "ZORV_CLOCK=fast: the clocks are real and virtual"},
        {{"--usb", "*IDN?"}, "ZORV_CLOCK=virtual", "ZORV_CLOCK=virtual is for the simulated instruments, not --usb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome outcome = Run(c.args, c.env);
        EXPECT_EQ(outcome.exitStatus, 2);
        EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
        const size_t lineEnd = outcome.err.find('\n');
        ASSERT_NE(lineEnd, std::string::npos) << outcome.err;
        const std::string subcommand = outcome.err.substr(8, outcome.err.find(": ") - 8);  // "" or " run"
        EXPECT_EQ(outcome.err.substr(lineEnd + 1), "Try 'zorvport" +
                                                       (subcommand.empty() || subcommand == " help" ? "" : subcommand) +
                                                       " --help' for more information.\n")
            << outcome.err;
        EXPECT_EQ(outcome.out, "") << "nothing ran";
    }
    EXPECT_FALSE(std::filesystem::exists(Path("a.pcap")));
}

TEST_F(Tool, HelpAndVersionAnywhere)
{
    const std::string version = [] {
        std::istringstream lines(ReadAll(ZORV_SOURCE_DIR "/package/version.txt"));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("version\t", 0) == 0) {
                return line.substr(8);
            }
        }
        return std::string("?");
    }();
    const struct {
        std::vector<std::string> args;
        std::string out;  // the start of standard output
    } cases[] = {
        {{"--help"}, "usage: zorvport [terminal] [OPTIONS] [COMMAND...]\n       zorvport SUBCOMMAND"},
        {{"-h"}, "usage: zorvport [terminal]"},
        {{"help"}, "usage: zorvport [terminal]"},
        {{"terminal", "--help"}, "usage: zorvport [terminal] [OPTIONS] [COMMAND...]\nLoads the driver"},
        {{"*IDN?", "--set", "x", "-h"}, "usage: zorvport [terminal] [OPTIONS] [COMMAND...]\nLoads the driver"},
        {{"--version"}, "zorvport " + version + "\n"},
        {{"run", "--help"}, "usage: zorvport run [--pcap FILE] [--settings FILE.reg] [--set NAME=VALUE]... "},
        {{"run", "-h"}, "usage: zorvport run "},
        {{"run", "--pcap", "--pcap", "--bogus", "-h"}, "usage: zorvport run "},
        {{"bridge", "-h"}, "usage: zorvport bridge [OPTIONS]\n"},
        {{"help", "bridge"}, "usage: zorvport bridge [OPTIONS]\n"},
        {{"help", "ports"}, "usage: zorvport ports [-h|--help]\n"},
        {{"-V"}, "zorvport " + version + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome outcome = Run(c.args);
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        EXPECT_EQ(outcome.out.rfind(c.out, 0), 0u) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
    const std::string help = Run({"run", "--help"}).out;
    for (const char* part : {"--export-format FORMAT", "UTF-16 text that Linux tools show as noise", "REGEDIT4",
                             "ZORV_TRACE=AREA", "frame, usb, link, serial, or all"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part << " in\n" << help;
    }
}

TEST_F(Tool, RunNamesClampedSettingsAndWritesTheTraceAndTheExportWhereAsked)
{
    const Outcome outcome = Run({"run", "--pcap=" + Path("t.pcap"), "--set", "ReadBufferSize=0",
                                 "--set=WaitOnClose=250", "--export", Path("e.reg"), "--export-format", "regedit4"});
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find("setting ReadBufferSize=0: the driver uses 512 ("), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("setting WaitOnClose=250: the driver uses"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("load driver \"zorvport\": status 0x00000000 (STATUS_SUCCESS)\n"), std::string::npos)
        << outcome.out;

    const std::string traceLine = "URB trace: ";
    const size_t at = outcome.out.find(traceLine);
    ASSERT_NE(at, std::string::npos) << outcome.out;
    const size_t reported = std::stoul(outcome.out.substr(at + traceLine.size()));
    EXPECT_NE(outcome.out.find(" records written to " + Path("t.pcap") + "\n"), std::string::npos) << outcome.out;
    const PcapCount file = CountPcap(ReadAll(Path("t.pcap")));
    EXPECT_EQ(reported, file.records) << "the count is what the file holds";
    EXPECT_EQ(file.backwards, 0u) << "records in time order";

    EXPECT_EQ(outcome.out.find("pool: "), outcome.out.rfind("pool: 0 tags outstanding"))
        << "pool figures only after the unload, where they mean something:\n"
        << outcome.out;

    const std::string exported = ReadAll(Path("e.reg"));
    EXPECT_EQ(exported.rfind("REGEDIT4\r\n", 0), 0u) << exported;
    EXPECT_NE(exported.find("\"ReadBufferSize\"=dword:00000000\r\n"), std::string::npos) << exported;
    EXPECT_NE(exported.find("\"WaitOnClose\"=dword:000000fa\r\n"), std::string::npos) << exported;
}

// Installed, the command has no build directory beside it, and a system
// folder to write in would be wrong even for root: the trace goes to the
// working directory.
TEST_F(Tool, AnInstalledRunWritesItsDefaultTraceWhereTheUserWorks)
{
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "work");
    std::filesystem::copy_file(ZORV_TOOL, dir / "bin" / "zorvport");
    const std::string command = "cd " + Quoted(Path("work")) + " && " + Quoted(Path("bin/zorvport")) +
                                " run </dev/null >" + Quoted(Path("stdout")) + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadAll(Path("stdout"));
    EXPECT_TRUE(std::filesystem::exists(dir / "work" / "zorvport-trace.pcap")) << ReadAll(Path("stdout"));
    EXPECT_FALSE(std::filesystem::exists(dir / "bin" / "zorvport-trace.pcap"));
}

}  // namespace

namespace {

// The terminal without a terminal: commands from arguments, a script or
// standard input, answers on standard output, diagnostics on standard error.
TEST_F(Tool, ScriptModeAnswersOnStdoutAndFailsOnAnAnswerThatDoesNotCome)
{
    std::ofstream(Path("script.txt")) << "# a comment\n*IDN?\r\n\n.timeout 2000\nDATA:BLOC? 100000\nSYST:ERR?\n";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string stdinText;  // empty: /dev/null
        int exitStatus;
        std::string out;  // the whole of standard output
        std::string err;  // a part of standard error
        // On the real clock: a block's transfer rate, which the virtual
        // clock shows as "at once".
        bool realClock = false;
    } cases[] = {
        {"arguments",
         {"*IDN?", "SYST:ERR?"},
         "",
         0,
         "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n0,\"No error\"\n",
         "port COM3 open"},
        {"a script",
         {"--script", Path("script.txt")},
         "",
         0,
         "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n"
         "block of 100000 bytes (header #6100000): c1 5c 02 89 ec 2d 0a 91 67 ec 8e 65 a1 8d eb be ...\n"
         "0,\"No error\"\n",
         "100009 bytes in ",
         true},
        {"standard input", {}, "*IDN?\n", 0, "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n", ""},
        {"nothing on standard input", {}, "", 0, "", "unplugged, driver unloaded; leak check passed\n"},
        {"an answer too late: an empty line",
         {"--delay", "300", "--timeout", "100", "*IDN?"},
         "",
         1,
         "\n",
         "zorvport: no answer to \"*IDN?\" within 100 ms (--timeout or .timeout waits longer)\n"},
        {"an unknown query among others: its line empty, the error queue's reason shown",
         {"--timeout", "200", "*IDN?", "SYST:ERR?", "FOO?", "*ESR?", "*OPC?", "SYST:ERR?"},
         "",
         1,
         "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n0,\"No error\"\n\n164\n1\n"
         "-420,\"Query UNTERMINATED\"\n",  // the answer request found no answer: IEEE 488.2 says so
         "zorvport: no answer to \"FOO?\" within 200 ms (--timeout or .timeout waits longer); the instrument's "
         "error queue: -113,\"Undefined header\"\n"},
        {"--echo",
         {"--echo", "--timeout", "200", "*IDN?", "*CLS", "FOO?"},
         "",
         1,
         "*IDN?\tZorvsim,USB488 Simulated Instrument,ZS000001,1.0\nFOO?\t\n",
         "-113"},
        {"--json",
         {"--json", "--timeout", "200", "SYST:ERR?", "FOO?", "DATA:BLOC? 3"},
         "",
         1,
         "{\"query\": \"SYST:ERR?\", \"answer\": \"0,\\\"No error\\\"\", \"seconds\": S, \"error\": null}\n"
         "{\"query\": \"FOO?\", \"answer\": null, \"seconds\": S, \"error\": \"no answer to \\\"FOO?\\\" within 200 ms "
         "(--timeout or .timeout waits longer)\", \"instrument_error\": \"-113,\\\"Undefined header\\\"\"}\n"
         "{\"query\": \"DATA:BLOC? 3\", \"answer\": \"block of 3 bytes (header #13): c1 5c 02\", \"seconds\": S, "
         "\"error\": null}\n",
         ""},
        {"a port that does not exist",
         {"--instruments", "2", "--port", "COM9", "*IDN?"},
         "",
         1,
         "",
         "--port COM9: no such port; the instruments' ports are COM3, COM4"},
        {"a command without an answer",
         {"*CLS", "*IDN?"},
         "",
         0,
         "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n",
         ""},
        {"an unknown terminal command",
         {".nope", "*IDN?"},
         "",
         1,
         "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n",
         "zorvport: unknown command \".nope\""},
        {".quit", {".quit", "*IDN?"}, "", 0, "", ""},
        {"a configured instrument",
         {"--vid", "1ab1", "--pid=0588", "--serial", "DS1ZA001", "--speed", "full", "*IDN?"},
         "",
         0,
         "Zorvsim,USB488 Simulated Instrument,DS1ZA001,1.0\n",
         "plugged USB\\VID_1AB1&PID_0588\\DS1ZA001: started"},
        {"two instruments, the second's port",
         {"--instruments", "2", "--port", "COM4", "*IDN?"},
         "",
         0,
         "Zorvsim,USB488 Simulated Instrument,ZS000002,1.0\n",
         "port COM4 open"},
    };
    // On the virtual clock, where the time-outs take no wall time (the log's
    // test below waits one out on the real clock), and every case at once.
    std::vector<Invocation> runs;
    for (size_t i = 0; i < std::size(cases); i++) {
        Invocation run{cases[i].args, cases[i].realClock ? "" : "ZORV_CLOCK=virtual"};
        if (!cases[i].stdinText.empty()) {
            run.stdinPath = Path("stdin" + std::to_string(i) + ".txt");
            std::ofstream(run.stdinPath) << cases[i].stdinText;
            run.args.insert(run.args.begin(), {"--script", "-"});
        }
        runs.push_back(run);
    }
    const std::vector<Outcome> outcomes = RunSideBySide(runs);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const Outcome& outcome = outcomes[i];
        EXPECT_EQ(outcome.exitStatus, c.exitStatus) << outcome.err;
        EXPECT_EQ(std::regex_replace(outcome.out, std::regex("\"seconds\": [0-9.]+"), "\"seconds\": S"), c.out)
            << outcome.err;
        EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
    }
}

// On the virtual clock: the driver's waits across the unplug and the
// suspend take no wall time there.
TEST_F(Tool, AStaticPortStaysOpenAcrossUnplugAndSuspend)
{
    const Outcome outcome = Run({"--set", "StaticDeviceObject=1", "--set", "ReadBufferSize=0", "--timeout", "500",
                                 "*IDN?", ".unplug", ".replug", "*IDN?", ".suspend", ".resume", "*IDN?", ".status"},
                                "ZORV_CLOCK=virtual");
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    const std::string id = "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n";
    EXPECT_EQ(outcome.out.rfind(id + id + id, 0), 0u) << outcome.out;
    for (const char* line : {"port COM3 stays open (a static port)\n", "suspend: the system sleeps (S3)\n",
                             "resume: the system works again (S0)\n"}) {
        EXPECT_NE(outcome.err.find(line), std::string::npos) << outcome.err;
    }
    for (const char* line :
         {"instrument: plugged in; system: working\n",
          "device USB\\VID_5A56&PID_0488\\ZS000001: present, its stack built\n", "  StaticDeviceObject = 1\n",
          "  ReadBufferSize = 0; the driver uses 512 (", "modem lines: CTS off, DSR off, RI off, DCD off\n"}) {
        EXPECT_NE(outcome.err.find(line), std::string::npos) << "standard output holds only answers\n" << outcome.err;
    }

    const Outcome dynamic = Run({"*IDN?", ".unplug", "*IDN?", ".replug", "*IDN?"}, "ZORV_CLOCK=virtual");
    EXPECT_EQ(dynamic.exitStatus, 1) << "the command while unplugged failed";
    EXPECT_EQ(dynamic.out, id + "\n" + id) << "the failed query's line is empty";
    EXPECT_NE(dynamic.err.find("port COM3 went with the instrument; closed\n"), std::string::npos) << dynamic.err;
    EXPECT_NE(dynamic.err.find("zorvport: port COM3 is closed (.replug plugs the instrument in)\n"), std::string::npos)
        << dynamic.err;
}

TEST_F(Tool, TheTerminalsTraceHoldsALongRun)
{
    // More records than the bus keeps in memory.
    const Outcome outcome = Run({"--pcap", Path("t.pcap"), "DATA:BLOC? 3000000"});
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
    const std::string traceLine = "URB trace: ";
    // The terminal reports its trace on standard error, where the run subcommand uses standard
    // output.
    const size_t at = outcome.err.find(traceLine);
    ASSERT_NE(at, std::string::npos) << outcome.err;
    const PcapCount file = CountPcap(ReadAll(Path("t.pcap")));
    // The size is checked as well, because matching counts alone would also pass for a short
    // trace.
    EXPECT_GT(file.records, 4096u);
    EXPECT_EQ(std::stoul(outcome.err.substr(at + traceLine.size())), file.records);
    EXPECT_NE(outcome.err.find(" records written to " + Path("t.pcap") + "\n"), std::string::npos) << outcome.err;
}

TEST_F(Tool, BlocksAreSavedToAFile)
{
    const Outcome outcome = Run({"--save", Path("block.bin"), "DATA:BLOC? 70000"});
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    // Only the data is saved: the 7 characters of the header #570000 and the line end are left
    // out.
    EXPECT_EQ(std::filesystem::file_size(Path("block.bin")), 70000u);
    EXPECT_NE(outcome.err.find("block data saved to " + Path("block.bin") + " (70000 bytes)\n"), std::string::npos)
        << outcome.err;
}

TEST_F(Tool, TheLogHoldsTheExchangeWithTimeStamps)
{
    const Outcome outcome = Run({"--log", Path("x.log"), "--timeout", "200", "*IDN?", "*CLS", "FOO?"});
    EXPECT_EQ(outcome.exitStatus, 1) << outcome.err;
    const std::string log = ReadAll(Path("x.log"));
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} ";
    const std::regex expected("^" + stamp + "> \\*IDN\\?\\\\n\n" + stamp +
                              "< Zorvsim,USB488 Simulated Instrument,ZS000001,1\\.0\\\\n\n" + stamp +
                              "> \\*CLS\\\\n\n" + stamp + "> FOO\\?\\\\n\n" + stamp + "> SYST:ERR\\?\\\\n\n" + stamp +
                              "< -113,\"Undefined header\"\\\\n\n$");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

}  // namespace
