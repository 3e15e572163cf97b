#include "tools/bridge.h"

#include "host/core/host.h"

#include "tools/terminal_input.h"
#include "tools/termios_dcb.h"
#include "tools/win32_errors.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tools {

namespace {

constexpr DWORD kWriteLimitMs = 5000;                          // a write to the port that takes longer is dropped
constexpr auto kTermiosPoll = std::chrono::milliseconds(100);  // a pseudo-terminal reports no termios change
constexpr auto kReopenPoll = std::chrono::milliseconds(500);
constexpr size_t kChunkBytes = 65536;

std::atomic<bool> gStop{false};
int gSignalPipe[2] = {-1, -1};

void OnSignal(int)
{
    gStop.store(true, std::memory_order_relaxed);
    const char wake = 0;
    (void)!write(gSignalPipe[1], &wake, 1);
}

int Milliseconds(std::chrono::steady_clock::duration d)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

void StopBridgeOnSignals()
{
    if (gSignalPipe[0] < 0 && pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        gSignalPipe[0] = gSignalPipe[1] = -1;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

Bridge::Bridge(Session* session, const BridgeOptions& options, ExchangeLog* log)
    : mSession(session), mOptions(options), mLog(log)
{
    if (!mOptions.registryDirectory.empty()) {
        mRegistration = std::make_unique<Registration>(mOptions.registryDirectory);
    }
}

Bridge::~Bridge()
{
    StopReader();
    CloseTty();
}

void Bridge::Enter(ClientState next)
{
    const ClientState from = mState;
    const bool allowed = (from == ClientState::NoTty && next == ClientState::Waiting) ||
                         (from == ClientState::Waiting && next == ClientState::Connected) ||
                         (from == ClientState::Connected && next == ClientState::Waiting) ||
                         (from != ClientState::NoTty && next == ClientState::NoTty);
    if (!allowed) {
        std::fprintf(stderr, "zorvport bridge: client state %d to %d is no allowed change\n", int(from), int(next));
        std::abort();
    }
    mState = next;
    if (next == ClientState::Connected) {
        StartReader();
    } else {
        StopReader();
    }
}

bool Bridge::Open(std::string* error)
{
    mLines = std::make_unique<ClientLines>(mSession->Terminator(), mOptions.mapLineEnds);
    SetPortTimeouts();
    if (!MakeTty(error)) {
        return false;
    }
    if (!PointLink(mOptions.link, mTty, mOptions.force, error)) {
        CloseTty();
        return false;
    }
    Enter(ClientState::Waiting);
    Register();
    return true;
}

// A pseudo-terminal in raw mode, its master in packet mode (so that the
// client's flushes are seen), with its opens and closes watched. The bridge
// never opens the tty itself, so that it sees the client hang up; it reads
// and sets the client's termios through the master.
bool Bridge::MakeTty(std::string* error)
{
    mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) {
        *error = std::string("no pseudo-terminal: ") + std::strerror(errno);
        CloseTty();
        return false;
    }
    const char* name = ptsname(mMaster);
    mTty = name != nullptr ? name : "";
    int on = 1;
    termios raw{};
    if (mTty.empty() || ioctl(mMaster, TIOCPKT, &on) != 0 || tcgetattr(mMaster, &raw) != 0) {
        *error = "pseudo-terminal " + mTty + ": " + std::strerror(errno);
        CloseTty();
        return false;
    }
    // A serial port echoes nothing and changes no byte.
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    tcsetattr(mMaster, TCSANOW, &raw);
    mApplied = raw;
    mAppliedOtherBaud = 0;
    mInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (mInotify < 0 || inotify_add_watch(mInotify, mTty.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        *error = "pseudo-terminal " + mTty + ": its opens cannot be watched: " + std::strerror(errno);
        CloseTty();
        return false;
    }
    mOpeners = 0;
    return true;
}

void Bridge::CloseTty()
{
    if (!mTty.empty()) {
        RemoveLinkTo(mOptions.link, mTty);
    }
    for (int* fd : {&mInotify, &mMaster}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    mTty.clear();
}

void Bridge::Register()
{
    if (mRegistration == nullptr) {
        return;
    }
    BridgeRecord record;
    record.pid = getpid();
    record.startTime = ProcessStartTime(record.pid);
    record.instrument = host::Utf8(mSession->InstancePath());
    record.port = host::Utf8(mSession->PortName());
    record.tty = mTty;
    record.link = mOptions.link;
    std::string error;
    if (!mRegistration->Write(record, &error)) {
        std::fprintf(stderr, "zorvport bridge: not listed by \"zorvport ports\": %s\n", error.c_str());
    }
}

void Bridge::Run()
{
    auto nextTermios = std::chrono::steady_clock::now();
    auto nextReopen = nextTermios;
    while (!gStop.load(std::memory_order_relaxed) && !mQuit) {
        const auto now = std::chrono::steady_clock::now();
        if (mState == ClientState::Connected && now >= nextTermios) {
            FollowTermios(false);
            nextTermios = now + kTermiosPoll;
        }
        if (!mSession->PortOpen() && mSession->Plugged() && now >= nextReopen) {
            nextReopen = now + kReopenPoll;
            Reopen();
        }
        int timeout = -1;
        if (mState == ClientState::Connected) {
            timeout = std::max(0, Milliseconds(nextTermios - now));
        }
        if (!mSession->PortOpen() && mSession->Plugged()) {
            const int reopen = std::max(0, Milliseconds(nextReopen - now));
            timeout = timeout < 0 ? reopen : std::min(timeout, reopen);
        }
        enum { kSignal, kStdin, kInotify, kMaster, kReader, kCount };
        pollfd fds[kCount] = {
            {gSignalPipe[0], POLLIN, 0},
            {mStdinOpen ? STDIN_FILENO : -1, POLLIN, 0},
            {mInotify, POLLIN, 0},
            {mState == ClientState::Connected ? mMaster : -1, POLLIN, 0},
            {mReader != nullptr ? mReader->EndedFd() : -1, POLLIN, 0},
        };
        if (poll(fds, kCount, timeout) <= 0) {
            continue;
        }
        if (fds[kInotify].revents != 0) {
            ReadInotify();
        }
        if (fds[kMaster].revents != 0 && mState == ClientState::Connected) {
            ReadClient();
        }
        if (fds[kReader].revents != 0 && mReader != nullptr) {
            PortFailed("from " + host::Utf8(mSession->PortName()) + ": " + mReader->Error());
        }
        if (fds[kStdin].revents != 0) {
            ReadCommand();
        }
    }
}

// From the client: data for the instrument, a flush in packet mode, or its hang-up.
void Bridge::ReadClient()
{
    char buffer[kChunkBytes + 1];
    while (mState == ClientState::Connected) {
        const ssize_t got = read(mMaster, buffer, sizeof buffer);
        if (got < 0 && errno == EIO) {
            ClientHungUp();
            return;
        }
        if (got <= 0) {
            return;
        }
        if (buffer[0] != TIOCPKT_DATA) {
            const DWORD purge = PurgeFlags(static_cast<unsigned char>(buffer[0]));
            if (purge & PURGE_TXCLEAR) {
                mLines->DropUnfinished();
            }
            if ((purge & PURGE_RXCLEAR) && mReader != nullptr) {
                mReader->Discard();
            }
            if (purge != 0 && mSession->PortOpen()) {
                const bool purged = PurgeComm(mSession->Port(), purge);
                std::fprintf(stderr, "client flushed: PurgeComm(0x%lx) %s\n", static_cast<unsigned long>(purge),
                             purged ? "done" : ("failed, " + Win32ErrorText(GetLastError())).c_str());
            }
            continue;
        }
        Forward(mLines->Feed(std::string_view(buffer + 1, size_t(got - 1))));
    }
}

void Bridge::Forward(const std::string& bytes)
{
    if (bytes.empty()) {
        return;
    }
    if (!mSession->PortOpen()) {
        std::fprintf(stderr, "%zu bytes from the client dropped: port %s is closed\n", bytes.size(),
                     host::Utf8(mSession->PortName()).c_str());
        return;
    }
    if (mLog != nullptr) {
        mLog->Sent(bytes);
    }
    mSentSinceConnect = true;
    std::string error;
    if (!mSession->Send(bytes, &error)) {
        PortFailed("to " + host::Utf8(mSession->PortName()) + ": " + error);
    }
}

// The client closed the tty (its last descriptor): what it left unfinished
// or unread is dropped, so the next client starts clean.
void Bridge::ClientHungUp()
{
    const size_t dropped = mLines->DropUnfinished();
    Enter(ClientState::Waiting);  // the reader stops
    tcflush(mMaster, TCOFLUSH);   // what the port sent and the client did not read
    std::string error;
    if (mSentSinceConnect && mSession->PortOpen() &&
        !(mSession->BeginDiscard(&error) && mSession->FinishDiscard(&error))) {
        std::fprintf(stderr, "client hung up: its answer could not be dropped: %s\n", error.c_str());
    }
    mSentSinceConnect = false;
    std::fprintf(stderr, "client hung up%s\n",
                 dropped == 0 ? ""
                              : ("; the " + std::to_string(dropped) + " bytes of its unfinished line dropped").c_str());
    if (mLog != nullptr) {
        mLog->Note("client hung up");
    }
}

// The tty's opens and closes, in their order: a client that closes and a
// next one that opens before the bridge has looked leave no hang-up on the
// master, but their close is still here, before the open.
void Bridge::ReadInotify()
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = read(mInotify, buffer, sizeof buffer);
        if (got <= 0) {
            return;
        }
        for (ssize_t at = 0; at < got && mMaster >= 0;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_OPEN) {
                mOpeners++;
                ClientOpened();
            } else if (event->mask & IN_CLOSE) {
                mOpeners = std::max(0, mOpeners - 1);
                if (mOpeners == 0 && mState == ClientState::Connected) {
                    // While nobody has the tty open, what waits on the master
                    // is what the client wrote before it closed; once a next
                    // client has opened it, that one's.
                    pollfd master = {mMaster, POLLIN, 0};
                    if (poll(&master, 1, 0) == 1 && (master.revents & POLLHUP) != 0) {
                        ReadClient();  // up to its hang-up
                    }
                    if (mState == ClientState::Connected) {
                        ClientHungUp();
                    }
                }
            }
        }
    }
}

void Bridge::ClientOpened()
{
    if (mState == ClientState::Connected) {
        if (mOpeners > 1 && !mWarnedShared) {
            mWarnedShared = true;
            std::fprintf(stderr, "a second client opened %s: answers go to whichever reads first\n", mTty.c_str());
        }
        return;
    }
    FollowTermios(true);
    if (mSession->PortOpen()) {
        PurgeComm(mSession->Port(), PURGE_RXABORT | PURGE_RXCLEAR);
    }
    mWarnedShared = false;
    Enter(ClientState::Connected);
    std::fprintf(stderr, "client opened %s\n", mTty.c_str());
    if (mLog != nullptr) {
        mLog->Note("client opened " + mTty);
    }
}

void Bridge::ReadCommand()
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
    if (input.kind == TerminalInput::Kind::Error) {
        std::fprintf(stderr, "zorvport: %s\n", input.text.c_str());
    } else if (input.kind == TerminalInput::Kind::Instrument) {
        std::fprintf(stderr, "zorvport: the bridge takes only dot commands here; the client talks to the "
                             "instrument\n");
    } else if (input.kind == TerminalInput::Kind::Command) {
        switch (input.command) {
        case TerminalCommand::Quit: mQuit = true; break;
        case TerminalCommand::Status: std::fputs(mSession->Status().c_str(), stderr); break;
        case TerminalCommand::Unplug: Unplug(); break;
        case TerminalCommand::Replug: Replug(); break;
        case TerminalCommand::Suspend: mSession->Suspend(); break;
        case TerminalCommand::Resume: mSession->Resume(); break;
        default: std::fprintf(stderr, "zorvport: not in the bridge\n"); break;
        }
    }
}

void Bridge::Unplug()
{
    if (!mSession->Plugged()) {
        mSession->Unplug();  // says so
        return;
    }
    const bool hangUp = !mSession->StaticPort() || mOptions.hangUpAlways;
    if (hangUp) {
        StopReader();  // before the port's handle goes
    }
    mSession->Unplug();
    if (hangUp && mState != ClientState::NoTty) {
        mLines->DropUnfinished();
        Enter(ClientState::NoTty);
        std::fprintf(stderr, "client of %s hung up, as the instrument went; %s goes until it is back\n", mTty.c_str(),
                     mOptions.link.c_str());
        CloseTty();
        Register();
    }
}

void Bridge::Replug()
{
    if (!mSession->Replug()) {
        return;
    }
    if (mSession->PortOpen()) {
        SetPortTimeouts();
    }
    if (mState == ClientState::NoTty) {
        std::string error;
        if (!MakeTty(&error) || !PointLink(mOptions.link, mTty, true, &error)) {
            std::fprintf(stderr, "zorvport bridge: %s\n", error.c_str());
            CloseTty();
            return;
        }
        Enter(ClientState::Waiting);
        Register();
        std::printf("bridge: %s on %s, link %s\n", host::Utf8(mSession->PortName()).c_str(), mTty.c_str(),
                    mOptions.link.c_str());
        std::fflush(stdout);
    } else if (mState == ClientState::Connected) {
        FollowTermios(true);
        StartReader();
    }
}

// The client's line settings, when they changed (or always), to the port.
void Bridge::FollowTermios(bool always)
{
    termios now{};
    if (mMaster < 0 || tcgetattr(mMaster, &now) != 0) {
        return;
    }
    const DWORD otherBaud = OtherBaudRate(mMaster);
    if (!always && !LineSettingsDiffer(now, mApplied) && otherBaud == mAppliedOtherBaud) {
        return;
    }
    mApplied = now;
    mAppliedOtherBaud = otherBaud;
    if (!mSession->PortOpen()) {
        return;
    }
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(mSession->Port(), &dcb)) {
        std::fprintf(stderr, "termios changed: GetCommState failed, %s\n", Win32ErrorText(GetLastError()).c_str());
        return;
    }
    if (!ApplyTermios(now, &dcb, otherBaud)) {
        std::fprintf(stderr, "termios changed: baud rate 0 (a hang-up) is not passed on\n");
        return;
    }
    const bool set = SetCommState(mSession->Port(), &dcb);
    std::fprintf(stderr, "termios changed: SetCommState %s %s\n", DescribeLine(dcb).c_str(),
                 set ? "done" : ("failed, " + Win32ErrorText(GetLastError())).c_str());
}

void Bridge::SetPortTimeouts()
{
    // Reads return at once with what has come, or wait for a first byte;
    // writes that the port cannot take in time are dropped.
    COMMTIMEOUTS timeouts = {MAXDWORD, MAXDWORD, PortReader::kReadWaitMs, 0, kWriteLimitMs};
    if (mSession->PortOpen() && !mSession->SetTimeouts(timeouts)) {
        PortFailed("SetCommTimeouts failed, " + Win32ErrorText(GetLastError()));
    }
}

void Bridge::StartReader()
{
    if (mReader != nullptr || !mSession->PortOpen() || mState != ClientState::Connected) {
        return;
    }
    mReader = std::make_unique<PortReader>(mSession, mMaster, mLog);
    std::string error;
    if (!mReader->Start(&error)) {
        std::fprintf(stderr, "zorvport bridge: %s\n", error.c_str());
        mReader.reset();
    }
}

void Bridge::StopReader()
{
    if (mReader != nullptr) {
        mReader->Stop();
        mReader.reset();
    }
}

// The handle is closed, so that a stack whose instrument went can be
// removed; Run reopens the port once it is back.
void Bridge::PortFailed(const std::string& why)
{
    std::fprintf(stderr, "%s\nport %s closed; it is reopened when it is back\n", why.c_str(),
                 host::Utf8(mSession->PortName()).c_str());
    StopReader();
    mSession->ClosePort();
}

void Bridge::Reopen()
{
    std::string error;
    if (!mSession->Reopen(&error)) {
        return;
    }
    SetPortTimeouts();
    FollowTermios(true);
    StartReader();
}

}  // namespace tools
