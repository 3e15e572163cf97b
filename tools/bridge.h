// The bridge's work once the session runs: the COM port offered as a
// pseudo-terminal to one Linux serial client at a time. The main thread
// waits on the tty (the client's bytes, its open and hang-up), on standard
// input (the terminal's dot commands) and on the reader thread's end; the
// port's bytes reach the client through PortReader, at the same time.
//
// What a client meets: its line ends become the instrument's terminator
// (ClientLines); its unfinished line is dropped when it hangs up, and an
// answer it left behind is aborted and dropped, so the next client starts
// clean; its termios settings go to the port through SetCommState, its
// tcflush becomes PurgeComm. When the instrument goes, a client of a
// dynamic port is hung up as a real adapter's would be (the tty closes, the
// link goes; a new tty and the link come back with the instrument); a
// static port stays, and so does the tty, unless hangUpAlways.
#pragma once

#include "tools/bridge_registry.h"
#include "tools/client_lines.h"
#include "tools/exchange_log.h"
#include "tools/port_reader.h"
#include "tools/session.h"

#include <atomic>
#include <memory>
#include <string>
#include <termios.h>

namespace tools {

struct BridgeOptions {
    std::string link;  // absolute
    bool force = false;
    bool mapLineEnds = true;
    bool hangUpAlways = false;
    std::string registryDirectory;  // empty: not registered
};

// Set by SIGINT and SIGTERM; the bridge ends at its next look.
void StopBridgeOnSignals();

class Bridge {
public:
    Bridge(Session* session, const BridgeOptions& options, ExchangeLog* log);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Makes the tty and the link and registers; false with *error.
    bool Open(std::string* error);
    // Until a signal or .quit.
    void Run();
    const std::string& Tty() const { return mTty; }

private:
    // The client side's one state, changed only by Enter:
    //   NoTty     -> Waiting   a new tty (start, or the instrument came back)
    //   Waiting   -> Connected the client opened the tty
    //   Connected -> Waiting   the client hung up
    //   Waiting, Connected -> NoTty  the bridge hung the client up (instrument gone)
    enum class ClientState { NoTty, Waiting, Connected };
    void Enter(ClientState next);

    bool MakeTty(std::string* error);
    void CloseTty();
    void Register();
    void PollOnce();
    void ReadClient();
    void ClientHungUp();
    void ReadInotify();
    void ClientOpened();
    void ReadCommand();
    void Unplug();
    void Replug();
    void FollowTermios(bool always);
    void StartReader();
    void StopReader();
    void PortFailed(const std::string& why);
    void Reopen();
    void SetPortTimeouts();
    void Forward(const std::string& bytes);

    Session* mSession;
    BridgeOptions mOptions;
    ExchangeLog* mLog;
    ClientState mState = ClientState::NoTty;
    int mMaster = -1;
    int mInotify = -1;  // the tty's opens and closes
    int mOpeners = 0;   // opens of the tty not yet closed, as inotify counts them
    bool mWarnedShared = false;
    std::string mTty;
    std::unique_ptr<ClientLines> mLines;
    std::unique_ptr<PortReader> mReader;
    std::unique_ptr<Registration> mRegistration;
    bool mSentSinceConnect = false;
    termios mApplied{};
    DWORD mAppliedOtherBaud = 0;
    bool mStdinOpen = true;
    bool mQuit = false;
};

}  // namespace tools
