// The COM port used as applications use it concurrently: a reader thread
// and a writer thread on one handle, overlapped requests cancelled with
// CancelIoEx, and a new query while a long answer is still arriving.
#include "tests/serial/port/port_fixture.h"

#include "usbsim/com_client.h"
#include "usbsim/scpi_instrument.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>

namespace porttest {
namespace {

constexpr ULONG kAll = 0xFFFFFFFF;
constexpr char kIdentity[] = "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n";

using ConcurrencyTest = OpenPortTest;

struct ThreadWork {
    HANDLE port;
    int queries;
    std::string received;
};

DWORD WriterThread(LPVOID context)
{
    auto* work = static_cast<ThreadWork*>(context);
    for (int i = 0; i < work->queries; i++) {
        Transfer write(work->port, true, "*IDN?\n", 0);
        if (write.Wait() != STATUS_SUCCESS) {
            return 1;
        }
        Sleep(20);
    }
    return 0;
}

DWORD ReaderThread(LPVOID context)
{
    auto* work = static_cast<ThreadWork*>(context);
    const size_t wanted = work->queries * (sizeof kIdentity - 1);
    while (work->received.size() < wanted) {
        Transfer read(work->port, false, std::string(), 256);
        read.Wait();
        if (read.Bytes() == 0) {
            return 1;
        }
        work->received += read.Data();
    }
    return 0;
}

TEST_F(ConcurrencyTest, AReaderAndAWriterThreadOnOneHandle)
{
    SetTimeouts(kAll, kAll, 5000);
    ThreadWork work{mHandle, 10, {}};
    HANDLE reader = CreateThread(nullptr, 0, ReaderThread, &work, 0, nullptr);
    HANDLE writer = CreateThread(nullptr, 0, WriterThread, &work, 0, nullptr);
    WaitForSingleObject(writer, INFINITE);
    WaitForSingleObject(reader, INFINITE);
    DWORD readerExit = 1;
    DWORD writerExit = 1;
    GetExitCodeThread(reader, &readerExit);
    GetExitCodeThread(writer, &writerExit);
    CloseHandle(reader);
    CloseHandle(writer);
    EXPECT_EQ(writerExit, 0u);
    EXPECT_EQ(readerExit, 0u);
    std::string expected;
    for (int i = 0; i < work.queries; i++) {
        expected += kIdentity;
    }
    EXPECT_EQ(work.received, expected);
}

TEST_F(ConcurrencyTest, OverlappedRequestsCancelledWithCancelIoEx)
{
    SetTimeouts(0, 0, 0, 0, 0);
    auto read = StartRead(100);
    ULONG mask = SERIAL_EV_RXFLAG;
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask));
    Sleep(100);
    EXPECT_FALSE(read->Done());
    EXPECT_TRUE(read->Cancel());
    EXPECT_EQ(read->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(read->Bytes(), 0u);
    // The handle goes on after the cancellation.
    SetTimeouts(kAll, kAll, 5000);
    auto write = StartWrite("*IDN?\n");
    ASSERT_EQ(write->Wait(), STATUS_SUCCESS);
    auto again = StartRead(100);
    EXPECT_EQ(again->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(again->Data(), kIdentity);
}

// The new query aborts the answer still arriving: what reached the port of
// the old one comes first, byte exact, then the new answer whole.
TEST_F(ConcurrencyTest, QueryWhileALongAnswerIsArrivingGetsItsAnswerWhole)
{
    constexpr size_t kBlock = 4'000'000;
    SetTimeouts(kAll, kAll, 5000);
    auto block = StartWrite("DATA:BLOC? " + std::to_string(kBlock) + "\n");
    ASSERT_EQ(block->Wait(), STATUS_SUCCESS);
    auto first = StartRead(1000);
    ASSERT_EQ(first->Wait(), STATUS_SUCCESS);
    std::string received = first->Data();
    ASSERT_FALSE(received.empty());
    auto query = StartWrite("*IDN?\n");
    ASSERT_EQ(query->Wait(), STATUS_SUCCESS);
    while (received.size() < std::strlen(kIdentity) ||
           received.compare(received.size() - std::strlen(kIdentity), std::string::npos, kIdentity) != 0) {
        auto more = StartRead(65536);
        more->Wait();
        ASSERT_NE(more->Bytes(), 0u) << received.size() << " bytes so far";
        received += more->Data();
    }
    const size_t blockPart = received.size() - std::strlen(kIdentity);
    ASSERT_LT(blockPart, kBlock) << "the block was cut short";
    const std::string header = "#7" + std::to_string(kBlock);
    ASSERT_EQ(received.compare(0, header.size(), header), 0);
    const std::vector<uint8_t> pattern = usbsim::scpi::BlockPattern(mDevices.back()->Config().seed, kBlock);
    EXPECT_EQ(std::memcmp(received.data() + header.size(), pattern.data(), blockPart - header.size()), 0)
        << "what came of the aborted answer is its beginning, byte exact";
}

}  // namespace
}  // namespace porttest
