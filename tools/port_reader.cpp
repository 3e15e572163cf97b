#include "tools/port_reader.h"

#include "tools/win32_errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace tools {

namespace {

constexpr DWORD kChunkBytes = 65536;
constexpr DWORD kJoinPollMs = 10;

void ClosePipe(int (&fds)[2])
{
    for (int& fd : fds) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

}  // namespace

bool PortReader::Start(std::string* error)
{
    if (pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(mEnded, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("no pipe for the port reader: ") + std::strerror(errno);
        ClosePipe(mWake);
        ClosePipe(mEnded);
        return false;
    }
    mStop.store(false);
    mReadError = 0;
    mIoEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    mThread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    if (mThread == nullptr) {
        *error = "the port reader did not start: " + Win32ErrorText(GetLastError());
        ClosePipe(mWake);
        ClosePipe(mEnded);
        return false;
    }
    return true;
}

void PortReader::Stop()
{
    if (mThread == nullptr) {
        return;
    }
    mStop.store(true);
    const char wake = 0;
    (void)!write(mWake[1], &wake, 1);
    // A purge ends the read in progress; one made just before the thread
    // started its next read would miss it, so it is repeated until the
    // thread has seen mStop.
    while (WaitForSingleObject(mThread, 0) == WAIT_TIMEOUT) {
        PurgeComm(mSession->Port(), PURGE_RXABORT);
        WaitForSingleObject(mThread, kJoinPollMs);
    }
    CloseHandle(mThread);
    mThread = nullptr;
    CloseHandle(mIoEvent);
    mIoEvent = nullptr;
    ClosePipe(mWake);
    ClosePipe(mEnded);
}

std::string PortReader::Error() const
{
    return Win32ErrorText(mReadError);
}

DWORD WINAPI PortReader::Run(LPVOID self)
{
    static_cast<PortReader*>(self)->Loop();
    return 0;
}

void PortReader::Loop()
{
    std::vector<char> buffer(kChunkBytes);
    while (!mStop.load()) {
        DWORD read = 0;
        const bool ok = mSession->PortRead(buffer.data(), kChunkBytes, &read, mIoEvent);
        // Taken once the read has ended, not before it: a flush whose purge
        // comes just before the read is pending cannot abort it, and what
        // that read brings came after the flush (pyserial flushes at open
        // and asks at once: its first answer must not be dropped).
        const unsigned generation = mGeneration.load();
        if (!ok) {
            const DWORD error = GetLastError();
            if (error == ERROR_OPERATION_ABORTED) {
                continue;  // a purge: Stop, or the client's flush
            }
            mReadError = error;
            const char ended = 0;
            (void)!write(mEnded[1], &ended, 1);
            return;
        }
        if (read > 0 && !PassOn(buffer.data(), read, generation)) {
            return;
        }
    }
}

// To the tty, as far as it takes the bytes; waits for room while the client
// does not read (the port's flow control holds the instrument meanwhile).
// False when Stop came first.
bool PortReader::PassOn(const char* bytes, size_t length, unsigned generation)
{
    if (mLog != nullptr) {
        mLog->Received(std::string_view(bytes, length));
    }
    while (length > 0) {
        if (mGeneration.load() != generation) {
            return true;  // flushed by the client
        }
        const ssize_t put = write(mMaster, bytes, length);
        if (put > 0) {
            bytes += put;
            length -= size_t(put);
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
            return true;  // the client went; the main thread sees the hang-up
        }
        pollfd fds[2] = {{mMaster, POLLOUT, 0}, {mWake[0], POLLIN, 0}};
        poll(fds, 2, -1);
        if (mStop.load()) {
            return false;
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            return true;
        }
    }
    return true;
}

}  // namespace tools
