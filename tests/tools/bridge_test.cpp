// zorvport bridge as a serial client meets it: the pseudo-terminal behind
// its symlink answers, hangs the client of a dynamic port up when the
// instrument goes and serves a new one when it is back, keeps a static
// port's, is listed by "zorvport ports", keeps its link from a second
// bridge, and SIGINT ends it cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr char kIdentity[] = "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n";
// What the bridge does is looked at this often, for at most the limit.
constexpr auto kLookPeriod = std::chrono::milliseconds(5);
constexpr auto kLookLimit = std::chrono::seconds(10);

class Bridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side out of each other's
        // directories. Tests within one process reuse the name, which works because TearDown
        // removes the directory.
        dir = std::filesystem::temp_directory_path() / ("zorv-bridge-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        link = (dir / "tty").string();
    }
    void TearDown() override
    {
        // Still positive only if Stop was not reached. The child is killed and waited for before
        // the directory goes, so it can no longer create files there.
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (commands >= 0) {
            close(commands);
        }
        std::filesystem::remove_all(dir);
    }

    // Starts the bridge with its standard input a pipe this test writes to.
    void Start(const std::vector<std::string>& extra = {})
    {
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        child = fork();
        if (child == 0) {
            dup2(pipeFds[0], STDIN_FILENO);
            const std::string err = (dir / "stderr").string();
            const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(errFd, STDERR_FILENO);
            const int outFd = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(outFd, STDOUT_FILENO);
            close(pipeFds[1]);
            std::vector<std::string> args = {ZORV_TOOL, "bridge", "--link", link};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            unsetenv("ZORV_TRACE");
            setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
            execv(ZORV_TOOL, argv.data());
            _exit(127);
        }
        close(pipeFds[0]);
        commands = pipeFds[1];
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_symlink(link); })) << Log();
    }

    static bool WaitFor(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + kLookLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(kLookPeriod);
        }
        return true;
    }

    // Reads the file from its beginning on each call, so older lines are always included. A test
    // waiting for a message that can occur twice must search from a later position.
    std::string Log() const
    {
        std::ifstream file(dir / "stderr");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    void Command(const std::string& line)
    {
        ASSERT_EQ(write(commands, line.data(), line.size()), ssize_t(line.size()));
    }

    // Opens the tty raw, as serial clients do.
    int OpenTty()
    {
        const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        tcsetattr(fd, TCSANOW, &t);
        return fd;
    }

    // Writes a query and reads one line (empty after 5 s without one).
    static std::string Query(int fd, const std::string& query)
    {
        if (write(fd, query.data(), query.size()) != ssize_t(query.size())) {
            return "";
        }
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polling in steps of 100 ms lets the deadline be checked while nothing arrives. An answer
        // may come in several reads, so the loop goes on until the last byte is a newline; at the
        // deadline any partial text is returned and fails the comparison.
        while ((line.empty() || line.back() != '\n') && std::chrono::steady_clock::now() < end) {
            pollfd p = {fd, POLLIN, 0};
            char buffer[256];
            if (poll(&p, 1, 100) > 0) {
                const ssize_t got = read(fd, buffer, sizeof buffer);
                line.append(buffer, got > 0 ? size_t(got) : 0);
            }
        }
        return line;
    }

    static std::string RunTool(const std::string& command)
    {
        std::string output;
        std::FILE* pipe = popen(command.c_str(), "r");
        char buffer[4096];
        size_t got;
        while (pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, got);
        }
        if (pipe != nullptr) {
            pclose(pipe);
        }
        return output;
    }

    // Returns the tool's exit code, or -1 if the signal itself killed it. An expected 0 therefore
    // proves that the tool caught the signal and shut down by itself. Clearing child tells
    // TearDown that nothing is left to kill.
    int Stop(int signal)
    {
        kill(child, signal);
        int status = 0;
        waitpid(child, &status, 0);
        child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path dir;
    std::string link;
    pid_t child = -1;
    int commands = -1;
};

TEST_F(Bridge, ADynamicPortsClientIsHungUpWhenTheInstrumentGoesAndANewOneIsServedWhenItIsBack)
{
    Start();
    int tty = OpenTty();
    EXPECT_EQ(Query(tty, "*IDN?\n"), kIdentity) << Log();

    Command(".unplug\n");
    ASSERT_TRUE(WaitFor([&] {
        pollfd p = {tty, POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    })) << "the client sees a hang-up, as at a real adapter's unplugging\n"
        << Log();
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(std::filesystem::symlink_status(link)); }))
        << "the link goes with the instrument\n"
        << Log();
    close(tty);
    Command(".replug\n");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_symlink(link); })) << Log();
    tty = OpenTty();
    EXPECT_EQ(Query(tty, "*IDN?\n"), kIdentity) << "a new client, once the instrument is back\n" << Log();
    close(tty);
    tty = OpenTty();
    EXPECT_EQ(Query(tty, "SYST:ERR?\n"), "0,\"No error\"\n") << Log();
    close(tty);

    EXPECT_EQ(Stop(SIGINT), 0) << Log();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "the symlink is removed";
    EXPECT_NE(Log().find("unplugged, driver unloaded; leak check passed"), std::string::npos) << Log();
}

TEST_F(Bridge, IsListedByPortsAndItsLinkIsNotTakenOverByASecondBridge)
{
    Start();
    const std::string env = "env -u ZORV_TRACE XDG_RUNTIME_DIR=" + dir.string() + " ";
    const std::string tty = std::filesystem::read_symlink(link).string();
    const std::string ports = RunTool(env + ZORV_TOOL + " ports");
    EXPECT_NE(ports.find("  COM3  USB\\VID_5A56&PID_0488\\ZS000001 on " + tty + "  link " + link + "  (pid " +
                         std::to_string(child) + ")\n"),
              std::string::npos)
        << ports;

    const std::string second = RunTool(env + ZORV_TOOL + " bridge --link " + link + " </dev/null 2>&1; echo status $?");
    EXPECT_NE(second.find("--link " + link + ": bridge " + std::to_string(child) + " serves it (COM3 on " + tty +
                          "); --force takes it over"),
              std::string::npos)
        << second;
    EXPECT_NE(second.find("status 2"), std::string::npos) << second;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), tty);

    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    EXPECT_NE(RunTool(env + ZORV_TOOL + " ports").find("bridges: none running"), std::string::npos);
}

TEST_F(Bridge, AStaticPortStaysOpenWhileTheInstrumentIsAway)
{
    Start({"--set", "StaticDeviceObject=1"});
    const int tty = OpenTty();
    EXPECT_EQ(Query(tty, "*IDN?\n"), kIdentity) << Log();
    Command(".unplug\n");
    ASSERT_TRUE(WaitFor([&] { return Log().find("stays open (a static port)") != std::string::npos; })) << Log();
    Command(".replug\n");
    // Searching from "stays open" keeps an earlier plug line from ending the wait too soon.
    ASSERT_TRUE(WaitFor([&] { return Log().find("plugged USB", Log().find("stays open")) != std::string::npos; }))
        << Log();
    EXPECT_EQ(Query(tty, "*IDN?\n"), kIdentity) << Log();
    close(tty);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

TEST_F(Bridge, AFileWhereTheLinkGoesIsLeftAlone)
{
    std::ofstream(link) << "mine";
    const std::string command =
        std::string(ZORV_TOOL) + " bridge --link " + link + " </dev/null 2>" + (dir / "stderr").string();
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1) << Log();
    EXPECT_NE(Log().find("--link " + link + ": exists and is no symlink; not replaced"), std::string::npos) << Log();
    std::ifstream file(link);
    std::string kept;
    file >> kept;
    EXPECT_EQ(kept, "mine");
}

}  // namespace
