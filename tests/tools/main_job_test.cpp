// The zorvport command's main job on the virtual clock: what it prints, the
// capture it writes, and the settings it takes and hands back.
#include "host/core/host.h"
#include "usbsim/demo_instrument.h"
#include "usbsim/main_job.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string TempPath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("zorv-job-" + std::to_string(getpid()) + "-" + name)).string();
}

// A test fills in options, calls Run and then examines output and the files written. The registry
// and the event log outlive a single job, so both are cleared before each test; otherwise settings
// from one would reach the next.
class MainJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::ResetRegistry();
        host::ClearEventLog();
        options.pcapPath = TempPath("trace.pcap");
    }
    void TearDown() override
    {
        // A path that is still empty was not used by the test. Removing a file that was never
        // created is no error, so a job that failed early needs no special handling.
        for (const std::string& path : {options.pcapPath, options.settingsPath, options.exportPath}) {
            if (!path.empty()) {
                std::filesystem::remove(path);
            }
        }
    }
    // Runs the job and keeps what it printed.
    bool Run()
    {
        char* text = nullptr;
        size_t size = 0;
        std::FILE* out = open_memstream(&text, &size);
        const bool ok = usbsim::RunMainJob(options, out);
        // The stream has to be closed before text and size are read, since open_memstream brings
        // them up to date only on a flush or close. The buffer then belongs to the caller, hence
        // the free below.
        std::fclose(out);
        output.assign(text, size);
        std::free(text);
        return ok;
    }
    void WriteSettings(const std::string& text)
    {
        options.settingsPath = TempPath("settings.reg");
        // Binary mode keeps the \r\n line ends as written. The unnamed stream is destroyed at the
        // end of the statement, so the file is complete before the job opens it.
        std::ofstream(options.settingsPath, std::ios::binary) << text;
    }
    bool Printed(const std::string& line) const { return output.find(line) != std::string::npos; }

    usbsim::MainJobOptions options;
    std::string output;
};

std::string SettingsFile(const std::string& body)
{
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_5A56&PID_0488\\ZS000001\\Device "
           "Parameters]\r\n" +
           body;
}

TEST_F(MainJob, QueriesThroughTheComPortWritesTheTraceAndUnloadsClean)
{
    ASSERT_TRUE(Run()) << output;
    EXPECT_TRUE(Printed("SERIALCOMM: COM3\nopen \\\\.\\COM3: handle open\n")) << output;
    EXPECT_TRUE(Printed("closed COM3\n")) << output;
    EXPECT_TRUE(Printed("< Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\\n\n")) << output;
    // In the block header, 6 is the number of length digits that follow. Eight header bytes,
    // 200000 data bytes and the closing newline make 200009.
    EXPECT_TRUE(Printed("< block header \"#6200000\", 200000 data bytes, 200009 bytes in all: matches the "
                        "instrument's pattern\n"))
        << output;
    EXPECT_TRUE(Printed("< 0,\"No error\"\\n\n")) << output;
    EXPECT_TRUE(Printed("unloaded; leak check passed\npool: 0 tags outstanding\nmain job: done\n")) << output;
    EXPECT_TRUE(std::filesystem::file_size(options.pcapPath) > 200000u) << "the block's transfers are in the trace";
    EXPECT_TRUE(host::LoadedDrivers().empty());
}

TEST_F(MainJob, WrittenTraceOpensInTshark)
{
    // The check depends on an outside program, so a machine without it skips the test and does not
    // fail.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed";
    }
    ASSERT_TRUE(Run()) << output;
    // Bulk-IN completions carrying data: the answers as tshark reads them.
    const std::string command = "tshark -r " + options.pcapPath +
                                " -Y \"usb.endpoint_address == 0x82 && usb.urb_type == 'C' && usb.data_len > 0\""
                                " -T fields -e usb.data_len 2>/dev/null";
    std::string lines;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[64];
        // A line longer than the buffer arrives in pieces, which the appending joins again.
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            lines += buffer;
        }
        EXPECT_EQ(pclose(pipe), 0);
    }
    size_t bytes = 0;
    // Adds up one length per line. If the last line has no newline, find returns npos: substr then
    // takes the rest, and at jumps to the end to stop the loop.
    for (size_t at = 0; at < lines.size();) {
        const size_t end = lines.find('\n', at);
        bytes += std::stoul(lines.substr(at, end - at));
        at = end == std::string::npos ? lines.size() : end + 1;
    }
    // The block alone is 200000 bytes, and the message headers and other answers come on top, so
    // the sum must be strictly greater.
    EXPECT_GT(bytes, 200000u) << "every answer byte with its headers";
}

TEST_F(MainJob, SettingsAreImportedBeforePluggingAndExportedAfter)
{
    // 0x1f400 is 128000, the number looked for in the export below.
    WriteSettings(SettingsFile("\"ReadBufferSize\"=dword:0001f400\r\n"));
    options.exportPath = TempPath("export.reg");
    ASSERT_TRUE(Run()) << output;
    std::ifstream file(options.exportPath, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string exported((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<host::RegFileKey> keys;
    host::RegFileFormat format;
    host::LineError error;
    ASSERT_TRUE(host::ParseRegFile(exported, &keys, &format, &error)) << error.message;
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].path, host::HardwareKeyPath(usbsim::kDemoInstrumentInstance));
    std::map<std::u16string, ULONG> dwords;
    for (const host::RegFileValue& value : keys[0].values) {
        // Only values of exactly four bytes are kept, so the cast reads a whole ULONG and nothing
        // past the data.
        if (value.type == REG_DWORD && value.data.size() == sizeof(ULONG)) {
            dwords[value.name] = *reinterpret_cast<const ULONG*>(value.data.data());
        }
    }
    EXPECT_EQ(dwords[u"ReadBufferSize"], 128000u) << "the imported value, as the link read it";
    // The imported file did not contain this name, so its presence shows that the export was taken
    // after the link had started.
    EXPECT_EQ(dwords.count(u"ReadBufferCount"), 1u) << "the values the link wrote back on start";
}

TEST_F(MainJob, MalformedSettingsAreRefusedWithTheirLineAndNothingIsPlugged)
{
    WriteSettings(SettingsFile("\"ReadBufferSize\"=dword:xyz\r\n"));
    EXPECT_FALSE(Run());
    EXPECT_TRUE(Printed(": refused, line 4: ")) << output;
    EXPECT_FALSE(Printed("plug ")) << output;
    EXPECT_TRUE(Printed("unloaded; leak check passed\n")) << output;
    EXPECT_TRUE(Printed("main job: FAILED\n")) << output;
}

TEST_F(MainJob, UnreadableSettingsFileFails)
{
    // The path is set but no file is written, which takes the job down the read failure and not
    // the parse failure.
    options.settingsPath = TempPath("missing.reg");
    EXPECT_FALSE(Run());
    EXPECT_TRUE(Printed("cannot be read")) << output;
    EXPECT_FALSE(Printed("plug ")) << output;
}

}  // namespace
