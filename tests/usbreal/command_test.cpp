// The zorvport command on a real instrument, as a user runs it: a separate
// process (under the same umockdev preload library, so that it sees this
// process's test bed) finding the virtual USB488 instrument with libusb.
// "zorvport ports" lists it, "zorvport run --usb" answers "*IDN?" and a
// block, and "zorvport bridge --usb" serves it to pyserial through a
// pseudo-terminal, byte for byte.
#include "usbreal/testbed/virtual_usb.h"
#include "usbsim/scpi_instrument.h"
#include "usbsim/tmc_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr char kIdentity[] = "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0";
constexpr size_t kBlockBytes = 1 << 20;
constexpr auto kBridgeStartLimit = std::chrono::seconds(20);
constexpr auto kLookPeriod = std::chrono::milliseconds(5);

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class CommandOnRealBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!usbreal::testbed::VirtualUsb::Available()) {
            GTEST_SKIP() << "needs umockdev's preload library (run under umockdev-wrapper, as ctest does)";
        }
        dir = std::filesystem::temp_directory_path() / ("zorv-usbcmd-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        usb = std::make_unique<usbreal::testbed::VirtualUsb>();
        instrument = std::make_shared<usbsim::TmcDevice>(usbsim::TmcDeviceConfig{});
        plugged = usb->Plug(instrument);
    }
    void TearDown() override
    {
        if (bridge > 0) {
            kill(bridge, SIGKILL);
            waitpid(bridge, nullptr, 0);
        }
        usb.reset();
        if (!dir.empty()) {
            std::filesystem::remove_all(dir);
        }
    }

    struct Outcome {
        int exitStatus = -1;
        std::string out;  // standard output and error
    };

    // The command, its environment (umockdev's preload library and test bed)
    // inherited.
    Outcome Tool(const std::string& args) const
    {
        Outcome outcome;
        const std::string command =
            std::string("XDG_RUNTIME_DIR=") + dir.string() + " " + ZORV_TOOL + " " + args + " 2>&1";
        std::FILE* pipe = popen(command.c_str(), "r");
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            outcome.out.append(buffer, got);
        }
        const int status = pclose(pipe);
        outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
    }

    std::string BlockAnswer(size_t bytes) const
    {
        const std::vector<uint8_t> pattern = usbsim::scpi::BlockPattern(instrument->Config().seed, bytes);
        const std::string digits = std::to_string(bytes);
        return "#" + std::to_string(digits.size()) + digits + std::string(pattern.begin(), pattern.end()) + "\n";
    }

    std::filesystem::path dir;
    std::unique_ptr<usbreal::testbed::VirtualUsb> usb;
    std::shared_ptr<usbsim::TmcDevice> instrument;
    usbreal::testbed::VirtualDevice plugged;
    pid_t bridge = -1;
};

TEST_F(CommandOnRealBus, PortsListsTheInstrumentByBusAndAddress)
{
    const Outcome outcome = Tool("ports");
    char id[16];
    std::snprintf(id, sizeof id, "%03u:%03u", plugged.busNumber, plugged.address);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.out;
    EXPECT_NE(outcome.out.find(std::string("  usb        ") + id +
                               "  5a56:0488 ZS000001 Zorvsim USB488 Simulated Instrument  (--usb " + id + ")\n"),
              std::string::npos)
        << outcome.out;
}

TEST_F(CommandOnRealBus, RunAnswersIdentityAndBlock)
{
    const Outcome outcome = Tool("run --usb 5a56:0488 --block 'DATA:BLOC? " + std::to_string(kBlockBytes) + "'");
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.out;
    for (const std::string& line : {
             std::string("plugged USB\\VID_5A56&PID_0488\\ZS000001 (") + plugged.node + "): started\n",
             std::string("< ") + kIdentity + "\\n\n",
             std::string("< block header \"#71048576\", 1048576 data bytes, 1048586 bytes in all: the simulated "
                         "instrument's ") +
                 "pattern\n",
             std::string("< 0,\"No error\"\\n\n"),
             std::string("unplugged, driver unloaded; leak check passed\n"),
             std::string("run: done\n"),
         }) {
        EXPECT_NE(outcome.out.find(line), std::string::npos) << line << " not in:\n" << outcome.out;
    }
}

TEST_F(CommandOnRealBus, ChoicesThatMatchNothingSaySo)
{
    const struct {
        const char* args;
        int exitStatus;
        const char* says;
    } cases[] = {
        {"run --usb 1234:5678", 1, "no USBTMC instrument matches --usb 1234:5678"},
        {"run --usb 5a56:0488:OTHER", 1, "no USBTMC instrument matches --usb 5a56:0488:OTHER"},
        {"run --usb 9:9", 1, "no USBTMC instrument matches --usb 9:9"},
        {"bridge --usb --serial ZS1", 2, "--serial is for the simulated instrument"},
        {"run --usb 5a56:48", 0, ""},  // not a choice: an operand, refused by run
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome outcome = Tool(c.args);
        if (c.says[0] == '\0') {
            EXPECT_EQ(outcome.exitStatus, 2) << outcome.out;
            continue;
        }
        EXPECT_EQ(outcome.exitStatus, c.exitStatus) << outcome.out;
        EXPECT_NE(outcome.out.find(c.says), std::string::npos) << outcome.out;
    }
}

// pyserial (Debian's python3-serial) on the bridge's link: "*IDN?" and a
// 1 MiB block, compared byte for byte here.
TEST_F(CommandOnRealBus, BridgeServesPyserial)
{
    const std::filesystem::path link = dir / "tty";
    bridge = fork();
    if (bridge == 0) {
        const int out = open((dir / "bridge.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        dup2(in, STDIN_FILENO);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        execl(ZORV_TOOL, ZORV_TOOL, "bridge", "--usb", "--link", link.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto limit = std::chrono::steady_clock::now() + kBridgeStartLimit;
    while (!std::filesystem::is_symlink(link) && std::chrono::steady_clock::now() < limit &&
           waitpid(bridge, nullptr, WNOHANG) == 0) {
        std::this_thread::sleep_for(kLookPeriod);
    }
    ASSERT_TRUE(std::filesystem::is_symlink(link)) << ReadAll(dir / "bridge.out");

    const std::filesystem::path answers = dir / "answers";
    const std::string script = "import serial, sys\n"
                               "port = serial.Serial(sys.argv[1], timeout=10)\n"
                               "port.write(b'*IDN?\\n')\n"
                               "identity = port.readline()\n"
                               "port.write(b'DATA:BLOC? " +
                               std::to_string(kBlockBytes) +
                               "\\n')\n"
                               "head = port.read(2)\n"
                               "head += port.read(int(head[1:2]))\n"
                               "block = head + port.read(int(head[2:]) + 1)\n"
                               "open(sys.argv[2], 'wb').write(identity + block)\n";
    std::ofstream(dir / "client.py") << script;
    // The client runs outside the test bed, as any client of the tty would.
    const std::string command = "env -u LD_PRELOAD -u UMOCKDEV_DIR /usr/bin/python3 " + (dir / "client.py").string() +
                                " " + link.string() + " " + answers.string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string got = ReadAll(answers);
    const std::string expected = std::string(kIdentity) + "\n" + BlockAnswer(kBlockBytes);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the answers differ from the instrument's; the bridge said:\n"
                                 << ReadAll(dir / "bridge.out");

    kill(bridge, SIGINT);
    int status = 0;
    waitpid(bridge, &status, 0);
    bridge = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadAll(dir / "bridge.out");
    EXPECT_NE(ReadAll(dir / "bridge.out").find("leak check passed"), std::string::npos) << ReadAll(dir / "bridge.out");
}

}  // namespace
