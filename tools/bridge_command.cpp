// zorvport bridge: the COM port as a pseudo-terminal, so that Linux serial
// clients (pyserial, PyVISA, picocom) reach the instrument. It translates
// between the tty and the Win32-style comm API as a Windows serial program
// would: data both ways (ReadFile and WriteFile under serial time-outs),
// the client's termios line settings through SetCommState, its tcflush
// through PurgeComm. The client may close and reopen the tty; the instrument
// may be unplugged and plugged in again (the terminal's dot commands on
// standard input); SIGINT and SIGTERM end it cleanly.
//
// One host thread does all of it, so that the session has one user.
#include "tools/files.h"
#include "tools/instrument_options.h"
#include "tools/subcommands.h"
#include "tools/terminal_input.h"
#include "tools/termios_dcb.h"
#include "tools/win32_errors.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace tools {

namespace {

constexpr char kName[] = "bridge";
constexpr DWORD kIdleWaitMs = 10;                              // a read of the port waits this long for its first byte
constexpr DWORD kWriteLimitMs = 5000;                          // a write to the port that takes longer is dropped
constexpr auto kTermiosPoll = std::chrono::milliseconds(100);  // a pseudo-terminal reports no termios change
constexpr auto kReopenPoll = std::chrono::milliseconds(500);
constexpr int kClosedPortWaitMs = 50;
constexpr size_t kChunkBytes = 65536;

std::atomic<bool> gStop{false};

void OnSignal(int)
{
    gStop.store(true, std::memory_order_relaxed);
}

std::vector<OptionSpec> Options()
{
    return WithInstrumentOptions({
        {"--link", "PATH", false, "the stable symlink to the pseudo-terminal (default /tmp/zorvport-COMn)"},
    });
}

void Help()
{
    std::printf("usage: zorvport bridge [OPTIONS]\n"
                "Loads the driver on the kernel host, plugs the simulated USBTMC instrument in,\n"
                "opens its COM port and offers it as a pseudo-terminal for Linux serial clients,\n"
                "printing its path and keeping a symlink to it. The client's baud rate,\n"
                "character size, parity, stop bits and flow control go to the port through\n"
                "SetCommState (a pseudo-terminal reports no change, so termios is polled every\n"
                "100 ms); its tcflush becomes PurgeComm; modem-line ioctls do not reach the\n"
                "port. Runs until SIGINT or SIGTERM. Standard input takes the terminal's dot\n"
                "commands (.unplug, .replug, .suspend, .resume, .status, .quit).\n\n%s\n%s",
                OptionHelp(Options()).c_str(), EnvironmentHelp().c_str());
}

class Bridge {
public:
    Bridge(Session* session, int master, int slave) : mSession(session), mMaster(master), mSlave(slave)
    {
        tcgetattr(mSlave, &mApplied);
    }

    void Run()
    {
        auto nextTermios = std::chrono::steady_clock::now();
        auto nextReopen = nextTermios;
        while (!gStop.load(std::memory_order_relaxed)) {
            Poll(mSession->PortOpen() && mPending.empty() ? 0 : kClosedPortWaitMs);
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextTermios) {
                FollowTermios(false);
                nextTermios = now + kTermiosPoll;
            }
            if (!mSession->PortOpen() && mSession->Plugged() && now >= nextReopen) {
                nextReopen = now + kReopenPoll;
                Reopen();
            }
            if (mSession->PortOpen() && mPending.empty()) {
                ReadPort();
            }
            FlushPending();
        }
    }

private:
    void Poll(int timeoutMs)
    {
        pollfd fds[2] = {{mMaster, short(POLLIN | (mPending.empty() ? 0 : POLLOUT)), 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, mStdinOpen ? 2 : 1, timeoutMs) <= 0) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            ReadClient();
        }
        if (mStdinOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
            ReadCommand();
        }
    }

    // From the client: data for the instrument, or a flush in packet mode.
    void ReadClient()
    {
        char buffer[kChunkBytes + 1];
        const ssize_t got = read(mMaster, buffer, sizeof buffer);
        if (got <= 0) {
            return;
        }
        if (buffer[0] != TIOCPKT_DATA) {
            const DWORD purge = PurgeFlags(static_cast<unsigned char>(buffer[0]));
            if (purge != 0 && mSession->PortOpen()) {
                const bool purged = PurgeComm(mSession->Port(), purge);
                std::fprintf(stderr, "client flushed: PurgeComm(0x%lx) %s\n", static_cast<unsigned long>(purge),
                             purged ? "done" : ("failed, " + Win32ErrorText(GetLastError())).c_str());
                if (purge & PURGE_RXCLEAR) {
                    mPending.clear();
                }
            }
            return;
        }
        if (got == 1) {
            return;
        }
        if (!mSession->PortOpen()) {
            std::fprintf(stderr, "%zd bytes from the client dropped: port %s is closed\n", got - 1,
                         host::Utf8(mSession->PortName()).c_str());
            return;
        }
        std::string error;
        if (!mSession->Write(std::string_view(buffer + 1, size_t(got - 1)), kWriteLimitMs, &error)) {
            std::fprintf(stderr, "to %s: %s\n", host::Utf8(mSession->PortName()).c_str(), error.c_str());
            PortFailed();
        }
    }

    void ReadCommand()
    {
        char* line = nullptr;
        size_t capacity = 0;
        if (getline(&line, &capacity, stdin) < 0) {
            mStdinOpen = false;  // without standard input the bridge runs on until a signal
            std::free(line);
            return;
        }
        const TerminalInput input = ParseTerminalLine(line);
        std::free(line);
        bool quit = false;
        if (input.kind == TerminalInput::Kind::Error) {
            std::fprintf(stderr, "zorvport: %s\n", input.text.c_str());
        } else if (input.kind == TerminalInput::Kind::Instrument) {
            std::fprintf(stderr, "zorvport: the bridge takes only dot commands here; the client talks to the "
                                 "instrument\n");
        } else if (input.kind == TerminalInput::Kind::Command) {
            switch (input.command) {
            case TerminalCommand::Quit: quit = true; break;
            case TerminalCommand::Status: std::fputs(mSession->Status().c_str(), stderr); break;
            case TerminalCommand::Unplug: mSession->Unplug(); break;
            case TerminalCommand::Replug:
                if (mSession->Replug() && mSession->PortOpen()) {
                    FollowTermios(true);
                }
                break;
            case TerminalCommand::Suspend: mSession->Suspend(); break;
            case TerminalCommand::Resume: mSession->Resume(); break;
            default: std::fprintf(stderr, "zorvport: not in the bridge\n"); break;
            }
        }
        if (quit) {
            gStop.store(true, std::memory_order_relaxed);
        }
    }

    // The client's line settings, when they changed (or always), to the port.
    void FollowTermios(bool always)
    {
        termios now{};
        if (tcgetattr(mSlave, &now) != 0 || (!always && !LineSettingsDiffer(now, mApplied))) {
            return;
        }
        mApplied = now;
        if (!mSession->PortOpen()) {
            return;
        }
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(mSession->Port(), &dcb)) {
            std::fprintf(stderr, "termios changed: GetCommState failed, %s\n", Win32ErrorText(GetLastError()).c_str());
            return;
        }
        if (!ApplyTermios(now, &dcb)) {
            std::fprintf(stderr, "termios changed: a baud rate without a number (B0) is not passed on\n");
            return;
        }
        const bool set = SetCommState(mSession->Port(), &dcb);
        std::fprintf(stderr, "termios changed: SetCommState %s %s\n", DescribeLine(dcb).c_str(),
                     set ? "done" : ("failed, " + Win32ErrorText(GetLastError())).c_str());
    }

    void ReadPort()
    {
        COMMTIMEOUTS timeouts = {MAXDWORD, MAXDWORD, kIdleWaitMs, 0, kWriteLimitMs};
        if (!SetCommTimeouts(mSession->Port(), &timeouts)) {
            PortFailed();
            return;
        }
        char buffer[kChunkBytes];
        DWORD read = 0;
        if (!ReadFile(mSession->Port(), buffer, sizeof buffer, &read, nullptr)) {
            std::fprintf(stderr, "from %s: %s\n", host::Utf8(mSession->PortName()).c_str(),
                         Win32ErrorText(GetLastError()).c_str());
            PortFailed();
            return;
        }
        mPending.append(buffer, read);
    }

    // To the client, as far as the tty takes it without blocking.
    void FlushPending()
    {
        while (!mPending.empty()) {
            const ssize_t put = write(mMaster, mPending.data(), mPending.size());
            if (put <= 0) {
                return;
            }
            mPending.erase(0, size_t(put));
        }
    }

    // The handle is closed, so that a stack whose instrument went can be
    // removed; Run reopens the port once it is back.
    void PortFailed()
    {
        std::fprintf(stderr, "port %s closed; it is reopened when it is back\n",
                     host::Utf8(mSession->PortName()).c_str());
        mSession->ClosePort();
    }

    void Reopen()
    {
        std::string error;
        if (mSession->Reopen(&error)) {
            FollowTermios(true);
        }
    }

    Session* mSession;
    int mMaster;
    int mSlave;  // held open, so that the client may close and reopen the tty
    termios mApplied{};
    std::string mPending;  // port bytes the tty has not taken yet
    bool mStdinOpen = true;
};

// A pseudo-terminal in raw mode, its master in packet mode; false with *error.
bool OpenPseudoTerminal(int* master, int* slave, std::string* path, std::string* error)
{
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) {
        *error = std::string("no pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char* name = ptsname(*master);
    *path = name != nullptr ? name : "";
    *slave = open(path->c_str(), O_RDWR | O_NOCTTY);
    int on = 1;
    if (*slave < 0 || ioctl(*master, TIOCPKT, &on) != 0) {
        *error = "pseudo-terminal " + *path + ": " + std::strerror(errno);
        return false;
    }
    // A serial port echoes nothing and changes no byte.
    termios raw{};
    tcgetattr(*slave, &raw);
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    tcsetattr(*slave, TCSANOW, &raw);
    fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK);
    return true;
}

// The symlink to the pseudo-terminal; an old symlink there is replaced,
// anything else is left alone.
bool MakeLink(const std::string& link, const std::string& target, std::string* error)
{
    struct stat info {};
    if (lstat(link.c_str(), &info) == 0) {
        if (!S_ISLNK(info.st_mode)) {
            *error = "--link " + link + ": exists and is no symlink; not replaced";
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        *error = "--link " + link + ": " + std::strerror(errno);
        return false;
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
    if (!CheckNoOperands(args, &error) || !PlanInstruments(args, &plan, &error)) {
        return UsageError(kName, error);
    }
    const std::string givenLink = args.Value("--link");
    std::string reason;
    if (!givenLink.empty() && !CheckWritable(givenLink, &reason)) {
        struct stat info {};
        if (lstat(givenLink.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return UsageError(kName, "--link " + givenLink + ": " + reason);
        }
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Session session(stderr);
    int master = -1;
    int slave = -1;
    std::string ttyPath;
    bool ok = StartSession(plan, &session, &error) && OpenPseudoTerminal(&master, &slave, &ttyPath, &error);
    const std::string linkPath =
        givenLink.empty() ? "/tmp/zorvport-" + host::Utf8(session.PortName()) : AbsolutePath(givenLink);
    ok = ok && MakeLink(linkPath, ttyPath, &error);
    if (!ok) {
        std::fprintf(stderr, "zorvport bridge: %s\n", error.c_str());
    } else {
        std::printf("bridge: %s on %s, link %s\n", host::Utf8(session.PortName()).c_str(), ttyPath.c_str(),
                    linkPath.c_str());
        std::fflush(stdout);
        Bridge(&session, master, slave).Run();
        std::fprintf(stderr, "bridge: stopping\n");
        char target[256] = {};
        if (readlink(linkPath.c_str(), target, sizeof target - 1) > 0 && ttyPath == target) {
            unlink(linkPath.c_str());
        }
    }
    for (int fd : {slave, master}) {
        if (fd >= 0) {
            close(fd);
        }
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
