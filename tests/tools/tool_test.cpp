// The zorvport command as a user runs it: what it says to bad arguments
// before any work starts, and what a run leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Outcome {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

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
        dir = std::filesystem::temp_directory_path() / ("zorv-tool-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Path(const std::string& name) const { return (dir / name).string(); }

    // Runs the command with stdin from /dev/null, as CI does.
    Outcome Run(const std::vector<std::string>& args, const std::string& env = "")
    {
        std::string command = "env -u ZORV_TRACE " + env + " " + Quoted(ZORV_TOOL);
        for (const std::string& arg : args) {
            command += " " + Quoted(arg);
        }
        command += " </dev/null >" + Quoted(Path("stdout")) + " 2>" + Quoted(Path("stderr"));
        const int status = std::system(command.c_str());
        Outcome outcome;
        outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = ReadAll(Path("stdout"));
        outcome.err = ReadAll(Path("stderr"));
        return outcome;
    }

    std::filesystem::path dir;
};

// The records of a pcap file, counted from its record headers.
size_t PcapRecords(const std::string& bytes)
{
    constexpr size_t kFileHeader = 24;
    constexpr size_t kRecordHeader = 16;
    size_t records = 0;
    for (size_t at = kFileHeader; at + kRecordHeader <= bytes.size(); records++) {
        uint32_t captured;
        std::memcpy(&captured, bytes.data() + at + 8, sizeof captured);
        at += kRecordHeader + captured;
    }
    return records;
}

TEST_F(Tool, BadArgumentsGetOneLineAndNothingRuns)
{
    std::ofstream(Path("typed.reg"), std::ios::binary)
        << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_5A56&PID_0488\\ZS000001"
           "\\Device Parameters]\r\n\"ReadBufferSize\"=\"4096\"\r\n";
    const struct {
        std::vector<std::string> args;
        std::string env;
        std::string error;  // the whole of standard error is one line holding this
    } cases[] = {
        {{"bogus"}, "", "zorvport: unknown subcommand \"bogus\" (subcommands: run, help)"},
        {{"--bogus"}, "", "zorvport: unknown option \"--bogus\" before the subcommand"},
        {{"run", "--pcap"}, "", "zorvport run: --pcap needs a value: --pcap FILE"},
        {{"run", "--pcap", "a.pcap", "--pcap=b.pcap"}, "", "zorvport run: --pcap is given twice"},
        {{"run", "--bogus"}, "", "zorvport run: unknown option \"--bogus\" (accepted: --pcap, --settings, --set, "},
        {{"run", "extra"}, "", "zorvport run: takes no arguments, only options (got \"extra\")"},
        {{"run", "--pcap=" + Path("missing/t.pcap")}, "",
         "--pcap " + Path("missing/t.pcap") + ": cannot be written: directory " + Path("missing") +
             ": No such file or directory"},
        {{"run", "--export", Path("")}, "", "cannot be written: it is a directory"},
        {{"run", "--export", Path("e.reg"), "--pcap", Path("e.reg")}, "", "--export and --pcap name the same file"},
        {{"run", "--export-format=regedit4"}, "", "--export-format needs --export FILE.reg"},
        {{"run", "--export", Path("e.reg"), "--export-format", "utf8"}, "",
         "--export-format takes utf16 or regedit4, not \"utf8\""},
        {{"run", "--settings", Path("absent.reg")}, "",
         "settings " + Path("absent.reg") + ": cannot be read: No such file or directory"},
        {{"run", "--settings", Path("typed.reg")}, "", "\"ReadBufferSize\" must be a number (REG_DWORD)"},
        {{"run", "--set", "ReadBufferSize=big"}, "", "ReadBufferSize takes a number"},
        {{"run", "--set", "Nope=1"}, "", "unknown setting \"Nope\" (the driver reads: ReadBufferSize, "},
        {{"run"}, "ZORV_TRACE=lnik", "ZORV_TRACE names an unknown area \"lnik\" (areas: frame, usb, link, serial, all)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome outcome = Run(c.args, c.env);
        EXPECT_EQ(outcome.exitStatus, 2);
        EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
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
        {{"--help"}, "usage: zorvport SUBCOMMAND"},
        {{"-h"}, "usage: zorvport SUBCOMMAND"},
        {{"help"}, "usage: zorvport SUBCOMMAND"},
        {{"--version"}, "zorvport " + version + "\n"},
        {{"run", "--help"}, "usage: zorvport run [--pcap FILE] [--settings FILE.reg] [--set NAME=VALUE]... "},
        {{"run", "-h"}, "usage: zorvport run "},
        {{"run", "--pcap", "--pcap", "--bogus", "-h"}, "usage: zorvport run "},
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
    const Outcome bare = Run({});
    EXPECT_EQ(bare.exitStatus, 2);
    EXPECT_EQ(bare.err.rfind("usage: zorvport", 0), 0u) << bare.err;
}

TEST_F(Tool, RunNamesClampedSettingsAndWritesTheTraceAndTheExportWhereAsked)
{
    const Outcome outcome = Run({"run", "--pcap=" + Path("t.pcap"), "--set", "ReadBufferSize=0", "--set=WaitOnClose=250",
                                 "--export", Path("e.reg"), "--export-format", "regedit4"});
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
    EXPECT_EQ(reported, PcapRecords(ReadAll(Path("t.pcap")))) << "the count is what the file holds";

    EXPECT_EQ(outcome.out.find("pool: "), outcome.out.rfind("pool: 0 tags outstanding"))
        << "pool figures only after the unload, where they mean something:\n" << outcome.out;

    const std::string exported = ReadAll(Path("e.reg"));
    EXPECT_EQ(exported.rfind("REGEDIT4\r\n", 0), 0u) << exported;
    EXPECT_NE(exported.find("\"ReadBufferSize\"=dword:00000000\r\n"), std::string::npos) << exported;
    EXPECT_NE(exported.find("\"WaitOnClose\"=dword:000000fa\r\n"), std::string::npos) << exported;
}

}  // namespace
