// The bridge's way from the port to the client: a host thread of its own
// that waits in ReadFile for the port's next bytes and writes them to the
// pseudo-terminal's master as they come, while the bridge's main thread
// waits on the tty for the client's. It runs only while a client is there
// and the port is open; the bridge stops it before it closes either.
#pragma once

#include "host/user/win32.h"
#include "tools/exchange_log.h"
#include "tools/session.h"

#include <atomic>
#include <string>

namespace tools {

class PortReader {
public:
    // session: opened for overlapped I/O, so that the main thread may write meanwhile.
    PortReader(Session* session, int master, ExchangeLog* log) : mSession(session), mMaster(master), mLog(log) {}
    ~PortReader() { Stop(); }
    PortReader(const PortReader&) = delete;
    PortReader& operator=(const PortReader&) = delete;

    // False with *error when the thread or its wake-up pipe cannot be made.
    bool Start(std::string* error);
    // Cancels the read in progress and waits for the thread.
    void Stop();
    bool Running() const { return mThread != nullptr; }

    // Bytes read and not yet passed on are dropped (the client flushed its input).
    void Discard() { mGeneration.fetch_add(1); }

    // Readable once the thread has ended on its own (the port failed);
    // Error() then says why.
    int EndedFd() const { return mEnded[0]; }
    std::string Error() const;

    // Each read waits this long for a first byte before looking at Stop again.
    static constexpr DWORD kReadWaitMs = 1000;

private:
    static DWORD WINAPI Run(LPVOID self);
    void Loop();
    bool PassOn(const char* bytes, size_t length, unsigned generation);

    Session* mSession;
    int mMaster;
    HANDLE mIoEvent = nullptr;  // this thread's, for its overlapped reads
    ExchangeLog* mLog;
    HANDLE mThread = nullptr;
    std::atomic<bool> mStop{false};
    std::atomic<unsigned> mGeneration{0};
    int mWake[2] = {-1, -1};           // Stop wakes a thread waiting for room in the tty
    int mEnded[2] = {-1, -1};          // the thread says it ended
    std::atomic<DWORD> mReadError{0};  // written by the thread before it ends
};

}  // namespace tools
