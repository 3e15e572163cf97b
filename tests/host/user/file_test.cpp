// Applications' files on a device, through the Win32-style API only: names,
// the exclusive open, buffered transfers, overlapped requests and their
// cancellation, the close of a file with a request waiting, and the end of a
// thread with one.
#include "tests/host/user/port_driver.h"

#include <cstring>

namespace usertest {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

OVERLAPPED WithEvent()
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return overlapped;
}

class FileTest : public PortTest {};

TEST_F(FileTest, NamesOfTheDeviceOpenIt)
{
    std::vector<std::u16string> names = {u"\\\\.\\COM9", u"\\\\.\\com9", u"COM9", u"\\\\?\\COM9",
                                         u"\\\\.\\GLOBALROOT\\Device\\ZorvUser0"};
    for (const std::u16string& name : names) {
        HANDLE file = Open(0, name);
        EXPECT_TRUE(CloseHandle(file)) << host::Utf8(name);
    }
    EXPECT_EQ(mPort->creates, int(names.size()));
    EXPECT_EQ(mPort->closes, int(names.size()));
}

TEST_F(FileTest, NamesOfNothingAreNotFound)
{
    const struct {
        const char16_t* name;
        DWORD error;
    } cases[] = {
        {u"\\\\.\\COM8", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\COM9\\extra", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\GLOBALROOT\\Device\\ZorvUser7", ERROR_FILE_NOT_FOUND},
        {u"COM10", ERROR_FILE_NOT_FOUND},  // only COM1 to COM9 name devices without the prefix
        {u"\\Device\\ZorvUser0", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CreateFileW(c.name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << host::Utf8(c.name);
    }
    EXPECT_EQ(mPort->creates, 0);
}

TEST_F(FileTest, SecondOpenOfTheExclusiveDeviceIsRefusedBeforeTheDriver)
{
    HANDLE first = Open();
    EXPECT_EQ(CreateFileW(u"\\\\.\\COM9", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(mPort->creates, 1);
    CloseHandle(first);
    HANDLE again = Open();  // free again once the first is closed
    CloseHandle(again);
}

TEST_F(FileTest, BufferedWriteReadAndControl)
{
    HANDLE file = Open();
    DWORD count = 99;
    ASSERT_TRUE(WriteFile(file, "*IDN?\n", 6, &count, nullptr));
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(mPort->written, Text("*IDN?\n"));

    mPort->Feed(Text("ZORV,1"));
    char answer[16] = {};
    ASSERT_TRUE(ReadFile(file, answer, 4, &count, nullptr));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(answer, count), "ZORV");

    char in[5] = "ping";
    char out[8];
    std::memset(out, '#', sizeof out);
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_ZORV_ECHO, in, 4, out, sizeof out, &count, nullptr));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(out, sizeof out), "ping####") << "only Information bytes are copied back";

    std::memset(out, '#', sizeof out);
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_ZORV_DIRECT, in, 4, out, sizeof out, &count, nullptr));
    EXPECT_EQ(std::string(out, sizeof out), "ping####") << "through the MDL over the caller's buffer";

    EXPECT_TRUE(FlushFileBuffers(file));
    CloseHandle(file);
}

TEST_F(FileTest, NothingIsWrittenPastTheCallersOutputLength)
{
    HANDLE file = Open();
    // The driver claims more than the caller's buffer holds.
    StatusRequest request{STATUS_SUCCESS, 64};
    uint8_t out[16];
    std::memset(out, 0, sizeof out);
    DWORD count = 0;
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_ZORV_STATUS, &request, sizeof request, out, 8, &count, nullptr));
    EXPECT_EQ(count, 64u) << "the count is the driver's Information, as on the platform";
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(out[i], i < 8 ? 0xAB : 0x00) << "byte " << i;
    }
    // On an error nothing at all is copied back.
    request = {static_cast<ULONG>(STATUS_UNSUCCESSFUL), 8};
    std::memset(out, 0, sizeof out);
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_ZORV_STATUS, &request, sizeof request, out, 8, &count, nullptr));
    EXPECT_EQ(out[0], 0x00);
    CloseHandle(file);
}

TEST_F(FileTest, AccessTheHandleWasNotOpenedForIsRefused)
{
    HANDLE file = CreateFileW(u"\\\\.\\COM9", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD count;
    EXPECT_FALSE(WriteFile(file, "x", 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_ZORV_WRITE_ACCESS, nullptr, 0, nullptr, 0, &count, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(DeviceIoControl(file, IOCTL_ZORV_ECHO, nullptr, 0, nullptr, 0, &count, nullptr));
    EXPECT_TRUE(mPort->written.empty());
    CloseHandle(file);
}

TEST_F(FileTest, StaleAndWrongHandlesAreInvalid)
{
    HANDLE file = Open();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(file);
    DWORD count;
    char buffer[4];
    EXPECT_FALSE(ReadFile(file, buffer, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReadFile(event, buffer, 4, &count, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(event);
}

// The .NET serial stream refuses a handle that is not a character device.
TEST_F(FileTest, ASerialPortIsACharacterDevice)
{
    HANDLE file = Open();
    SetLastError(ERROR_GEN_FAILURE);
    EXPECT_EQ(GetFileType(file), DWORD(FILE_TYPE_CHAR));
    EXPECT_EQ(GetLastError(), DWORD(NO_ERROR));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(file);
    for (HANDLE notAFile : {file, event}) {
        EXPECT_EQ(GetFileType(notAFile), DWORD(FILE_TYPE_UNKNOWN));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
    CloseHandle(event);
}

// A terminal program closes its port with a read pending and then asks for
// the read's result: the OVERLAPPED holds it, the closed handle is not needed.
TEST_F(FileTest, OverlappedResultOfARequestWhoseHandleWasClosed)
{
    struct Case {
        const char* name;
        bool event;
    };
    for (const Case c : {Case{"with an event", true}, Case{"without an event", false}}) {
        HANDLE file = Open(FILE_FLAG_OVERLAPPED);
        OVERLAPPED overlapped = c.event ? WithEvent() : OVERLAPPED{};
        char buffer[1];
        EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, &overlapped));
        EXPECT_TRUE(CloseHandle(file));
        DWORD count = 99;
        EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &count, TRUE)) << c.name;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED)) << c.name;
        EXPECT_EQ(count, 0u) << c.name;
        if (c.event) {
            CloseHandle(overlapped.hEvent);
        }
    }

    // Still pending and nothing to wait on but the closed handle.
    HANDLE file = Open(FILE_FLAG_OVERLAPPED);
    CloseHandle(file);
    OVERLAPPED pending{};
    pending.Internal = ULONG_PTR(ULONG(STATUS_PENDING));
    DWORD count = 0;
    EXPECT_FALSE(GetOverlappedResult(file, &pending, &count, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(FileTest, OverlappedReadPendsAndCancelIoExAbortsIt)
{
    HANDLE file = Open(FILE_FLAG_OVERLAPPED);
    OVERLAPPED overlapped = WithEvent();
    char buffer[8];
    DWORD count = 99;
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &count, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(GetOverlappedResult(file, &overlapped, &count, FALSE), FALSE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_TIMEOUT);

    EXPECT_TRUE(CancelIoEx(file, &overlapped));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &count, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(overlapped.Internal, ULONG_PTR(ULONG(STATUS_CANCELLED)));

    EXPECT_FALSE(CancelIoEx(file, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
    CloseHandle(overlapped.hEvent);
    CloseHandle(file);
}

TEST_F(FileTest, OverlappedReadCompletesIntoTheCallersBufferLater)
{
    HANDLE file = Open(FILE_FLAG_OVERLAPPED);
    OVERLAPPED overlapped = WithEvent();
    char buffer[8] = {};
    EXPECT_FALSE(ReadFile(file, buffer, 5, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));

    HANDLE feeder = CreateThread(
        nullptr, 0,
        [](LPVOID port) -> DWORD {
            Sleep(250);
            static_cast<PortDevice*>(port)->Feed(Text("1.5V\nmore"));
            return 0;
        },
        mPort, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    DWORD count = 0;
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &count, FALSE));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::string(buffer), "1.5V\n");

    // A request that completes at once: TRUE, with its count.
    EXPECT_TRUE(ReadFile(file, buffer, 4, &count, &overlapped));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buffer, 4), "more");

    WaitForSingleObject(feeder, INFINITE);
    CloseHandle(feeder);
    CloseHandle(overlapped.hEvent);
    CloseHandle(file);
}

TEST_F(FileTest, OverlappedRequestWithoutEventSignalsTheFile)
{
    HANDLE file = Open(FILE_FLAG_OVERLAPPED);
    OVERLAPPED overlapped{};
    char buffer[4];
    EXPECT_FALSE(ReadFile(file, buffer, 4, nullptr, &overlapped));
    EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_TIMEOUT);
    mPort->Feed(Text("abcd"));
    EXPECT_EQ(WaitForSingleObject(file, INFINITE), WAIT_OBJECT_0);
    DWORD count;
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &count, TRUE));
    EXPECT_EQ(count, 4u);

    EXPECT_FALSE(ReadFile(file, buffer, 4, &count, nullptr)) << "an overlapped file needs an OVERLAPPED";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    CloseHandle(file);
}

TEST_F(FileTest, ReadWaitingAtCloseEndsInCleanupAndTheCloseFollows)
{
    HANDLE file = Open(FILE_FLAG_OVERLAPPED);
    OVERLAPPED overlapped = WithEvent();
    char buffer[8];
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, &overlapped));
    EXPECT_EQ(mPort->waitingCount, 1);

    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(mPort->cleanups, 1);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(overlapped.Internal, ULONG_PTR(ULONG(STATUS_CANCELLED)));
    // The close comes once the read no longer holds the file object.
    KeWaitForSingleObject(&mPort->closed, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(mPort->closes, 1);
    EXPECT_EQ(host::OpenFileCount(mPort->self), 0);
    CloseHandle(overlapped.hEvent);
}

struct ThreadRead {
    HANDLE file;
    OVERLAPPED overlapped;
    char buffer[8];
    HANDLE release = nullptr;  // the thread ends once this is set
};

TEST_F(FileTest, ThreadThatEndsHasItsWaitingReadCancelled)
{
    ThreadRead read{Open(FILE_FLAG_OVERLAPPED), WithEvent(), {}};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID context) -> DWORD {
            auto* r = static_cast<ThreadRead*>(context);
            BOOL done = ReadFile(r->file, r->buffer, sizeof r->buffer, nullptr, &r->overlapped);
            return done ? 1 : GetLastError();
        },
        &read, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, DWORD(ERROR_IO_PENDING));
    // The thread object is signalled only once its request has completed.
    EXPECT_EQ(WaitForSingleObject(read.overlapped.hEvent, 0), WAIT_OBJECT_0);
    DWORD count;
    EXPECT_FALSE(GetOverlappedResult(read.file, &read.overlapped, &count, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(mPort->waitingCount, 0);
    CloseHandle(thread);
    CloseHandle(read.overlapped.hEvent);
    CloseHandle(read.file);
}

TEST_F(FileTest, SynchronousReadWaitsAndIsCancelledFromAnotherThread)
{
    ThreadRead read{Open(), {}, {}};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID context) -> DWORD {
            auto* r = static_cast<ThreadRead*>(context);
            DWORD count = 0;
            return ReadFile(r->file, r->buffer, sizeof r->buffer, &count, nullptr) ? 0 : GetLastError();
        },
        &read, 0, nullptr);
    while (mPort->waitingCount == 0) {
        Sleep(1);
    }
    EXPECT_EQ(WaitForSingleObject(thread, 10), WAIT_TIMEOUT) << "the read waits for data";
    EXPECT_TRUE(CancelIoEx(read.file, nullptr));
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, DWORD(ERROR_OPERATION_ABORTED));
    CloseHandle(thread);
    CloseHandle(read.file);
}

TEST_F(FileTest, CloseOfASynchronousFileWaitsForItsRequestInProgress)
{
    ThreadRead read{Open(), {}, {}};
    HANDLE reader = CreateThread(
        nullptr, 0,
        [](LPVOID context) -> DWORD {
            auto* r = static_cast<ThreadRead*>(context);
            DWORD count = 0;
            return ReadFile(r->file, r->buffer, 2, &count, nullptr) ? count : 0;
        },
        &read, 0, nullptr);
    while (mPort->waitingCount == 0) {
        Sleep(1);
    }
    HANDLE closer = CreateThread(
        nullptr, 0, [](LPVOID file) -> DWORD { return CloseHandle(static_cast<HANDLE>(file)); }, read.file, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(closer, 100), WAIT_TIMEOUT) << "the close waits for the read";
    EXPECT_EQ(mPort->cleanups, 0);
    mPort->Feed(Text("ok"));
    EXPECT_EQ(WaitForSingleObject(closer, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(mPort->cleanups, 1);
    DWORD code = 0;
    WaitForSingleObject(reader, INFINITE);
    GetExitCodeThread(reader, &code);
    EXPECT_EQ(code, 2u);
    CloseHandle(reader);
    CloseHandle(closer);
}

TEST_F(FileTest, CancelIoCancelsOnlyTheCallingThreadsRequestsAndWaitsForThem)
{
    HANDLE file = Open(FILE_FLAG_OVERLAPPED);
    OVERLAPPED mine = WithEvent();
    ThreadRead other{file, WithEvent(), {}, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID context) -> DWORD {
            auto* r = static_cast<ThreadRead*>(context);
            DeviceIoControl(r->file, IOCTL_ZORV_PEND, nullptr, 0, nullptr, 0, nullptr, &r->overlapped);
            return WaitForSingleObject(r->release, INFINITE);  // alive, so its request stays its own
        },
        &other, 0, nullptr);
    while (mPort->waitingCount == 0) {
        Sleep(1);
    }
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_ZORV_PEND, nullptr, 0, nullptr, 0, nullptr, &mine));
    EXPECT_EQ(mPort->waitingCount, 2);

    EXPECT_TRUE(CancelIo(file));
    EXPECT_EQ(mine.Internal, ULONG_PTR(ULONG(STATUS_CANCELLED))) << "completed by the time CancelIo returns";
    EXPECT_EQ(mPort->waitingCount, 1);
    EXPECT_EQ(WaitForSingleObject(other.overlapped.hEvent, 0), WAIT_TIMEOUT);

    CloseHandle(file);  // cleanup ends the other thread's request
    EXPECT_EQ(WaitForSingleObject(other.overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(mPort->waitingCount, 0);
    SetEvent(other.release);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(other.release);
    CloseHandle(mine.hEvent);
    CloseHandle(other.overlapped.hEvent);
}

}  // namespace
}  // namespace usertest
