// Serial control requests on an open COM port: DeviceIoControl as an
// application sends it (overlapped, waited for), with its status,
// Information and the caller's whole output buffer, which starts filled
// with a marker byte; and internal controls as another kernel driver sends
// them to the port's device object.
#pragma once

#include "tests/serial/port/port_fixture.h"

#include <cstring>
#include <vector>

namespace controltest {

constexpr uint8_t kUnwritten = 0xAA;
constexpr ULONG kForever = 0xFFFFFFFF;  // MAXULONG: with both read totals 0, "what is there, at once"

struct Answer {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> output;  // the caller's buffer, all of it
};

class ControlTest : public porttest::OpenPortTest {
protected:
    Answer Io(DWORD code, const void* input = nullptr, DWORD inputBytes = 0, DWORD outputBytes = 0)
    {
        Answer answer;
        answer.output.assign(outputBytes, kUnwritten);
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        if (!DeviceIoControl(mHandle, code, const_cast<void*>(input), inputBytes, answer.output.data(), outputBytes,
                             &bytes, &overlapped) &&
            GetLastError() == ERROR_IO_PENDING) {
            (void)GetOverlappedResult(mHandle, &overlapped, &bytes, TRUE);
        }
        CloseHandle(overlapped.hEvent);
        answer.status = static_cast<NTSTATUS>(overlapped.Internal);
        answer.information = overlapped.InternalHigh;
        return answer;
    }

    template <class T>
    NTSTATUS Set(DWORD code, const T& value)
    {
        const Answer answer = Io(code, &value, sizeof value);
        EXPECT_EQ(answer.information, 0u);
        return answer.status;
    }

    // A successful read of a whole structure.
    template <class T>
    T Get(DWORD code)
    {
        const Answer answer = Io(code, nullptr, 0, sizeof(T));
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        EXPECT_EQ(answer.information, sizeof(T));
        T value;
        std::memcpy(&value, answer.output.data(), sizeof value);
        return value;
    }

    // Until the instrument's answer to a query has arrived in the ring.
    void AwaitAnswerInRing()
    {
        SerialPort* port = Port();
        WaitUntil(
            [&] { return PortProbe::Open(port)->RxRing().Count() != 0 && port->Link()->PendingTransmitCount() == 0; });
        Sleep(50);  // the rest of the answer, if it came in parts
    }

    host::RequestResult Internal(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength)
    {
        host::Request request;
        request.major = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        request.ioControlCode = code;
        request.input = input;
        request.outputLength = outputLength;
        return host::SendRequest(Port()->PortDevice(), request);
    }
};

template <class T>
std::vector<uint8_t> Bytes(const T& value)
{
    const auto* begin = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(begin, begin + sizeof value);
}

}  // namespace controltest
