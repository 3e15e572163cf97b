// The COM port's control surface over arbitrary requests: each input is a
// sequence of DeviceIoControl calls (overlapped, not waited for) on a handle
// opened for the input, with the instrument plugged; the handle is closed at
// the end, which ends every request still pending (waits, immediate
// characters). Every request must then have completed, with no output past
// the caller's buffer and no Information beyond it on success, and the port
// must be left as it was found: no request packet outstanding, no pool
// block more or less of any tag, the port openable again.
//
// Leaks are the host's pool and request accounting's to find, not
// LeakSanitizer's: the host's threads allocate and free across inputs, so
// libFuzzer's per-input balance rarely holds and its leak check would
// rescan the heap after nearly every input.
//
// Input: requests one after another, each
//   1 byte   the code: below 0xC0, serial function (value % 48) with
//            METHOD_BUFFERED (the port's codes and their neighbours);
//            otherwise the next 4 bytes (little-endian) are the code as is
//   2 bytes  input length, 0 to 65535 (little-endian)
//   2 bytes  output length, 0 to 65535
//   n bytes  the input's first bytes, as many as the data still holds; the
//            rest of the input buffer is zero
#include "frame/tmc_function_device.h"
#include "host/core/host.h"
#include "host/user/win32.h"
#include "serial/serial_port.h"
#include "usbsim/tmc_device.h"
#include "usbsim/usbsim.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace {

constexpr uint8_t kRawCode = 0xC0;
constexpr ULONG kSerialFunctions = 48;
constexpr size_t kMaxRequests = 64;
constexpr uint8_t kOutputMarker = 0x5A;
// How long the port may take, in virtual time, to let go of the last
// request and the file object after every completion was seen.
constexpr int kSettleMs = 1000;

std::map<ULONG, uint64_t> PoolBlocks()
{
    std::map<ULONG, uint64_t> blocks;
    for (const auto& [tag, usage] : host::PoolUsageByTag()) {
        blocks[tag] = usage.blocks;
    }
    return blocks;
}

struct Stage {
    Stage()
    {
        host::HostOptions options;
        host::Initialize(options);
        host::ResetRegistry();
        if (host::LoadDriver({u"zorvport", DriverEntry, {u"USB\\VID_5A56&PID_0488"}}, &driver) != STATUS_SUCCESS) {
            std::abort();
        }
        bus = std::make_unique<usbsim::UsbBus>();
        plugged = bus->Plug(std::make_shared<usbsim::TmcDevice>(usbsim::TmcDeviceConfig{}));
        if (plugged.arrival != host::Arrival::Started) {
            std::abort();
        }
        auto* device = static_cast<TmcFunctionDevice*>(OwnerOf(HeaderOf(plugged.pdo->AttachedDevice)));
        path = host::DevicePath(device->mPort->PortName());
        portDevice = device->mPort->PortDevice();
        idleIrps = host::LiveIrpCount();
        // One open and close first: what every close leaves (the link's
        // own allocations) is the pool an input must come back to.
        HANDLE port = Open();
        CloseHandle(port);
        Settle();
        idlePool = PoolBlocks();
    }

    HANDLE Open() const
    {
        HANDLE port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        if (port == INVALID_HANDLE_VALUE) {
            std::abort();
        }
        return port;
    }

    // Until the last request and the file object are gone.
    void Settle() const
    {
        for (int ms = 0; host::LiveIrpCount() != idleIrps || host::OpenFileCount(portDevice) != 0; ms++) {
            if (ms == kSettleMs) {
                std::abort();
            }
            Sleep(1);
        }
    }

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT portDevice = nullptr;
    size_t idleIrps = 0;  // the link's own while no handle is open
    std::map<ULONG, uint64_t> idlePool;
    std::unique_ptr<usbsim::UsbBus> bus;
    usbsim::PluggedDevice plugged;
    std::u16string path;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool AtEnd() const { return mAt >= mSize; }
    uint8_t Byte() { return mAt < mSize ? mData[mAt++] : 0; }
    uint32_t Little(int bytes)
    {
        uint32_t value = 0;
        for (int i = 0; i < bytes; i++) {
            value |= uint32_t(Byte()) << (8 * i);
        }
        return value;
    }
    // Up to length bytes into buffer; the rest stays as it is.
    void Fill(std::vector<uint8_t>& buffer)
    {
        const size_t n = std::min(buffer.size(), mSize - std::min(mAt, mSize));
        if (n != 0) {
            std::memcpy(buffer.data(), mData + mAt, n);
            mAt += n;
        }
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

struct Call {
    OVERLAPPED overlapped = {};
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;  // one marker byte past the caller's length
    DWORD outputLength = 0;
};

ULONG NextCode(Reader& reader)
{
    const uint8_t selector = reader.Byte();
    if (selector >= kRawCode) {
        return reader.Little(4);
    }
    return CTL_CODE(FILE_DEVICE_SERIAL_PORT, selector % kSerialFunctions, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

void Check(const Call& call)
{
    const auto status = static_cast<NTSTATUS>(call.overlapped.Internal);
    if (status == STATUS_PENDING) {
        std::abort();  // the close must have ended it
    }
    if (NT_SUCCESS(status) && call.overlapped.InternalHigh > call.outputLength &&
        call.overlapped.InternalHigh > call.input.size()) {
        std::abort();  // more than either buffer holds
    }
    if (call.output[call.outputLength] != kOutputMarker) {
        std::abort();
    }
}

}  // namespace

extern "C" int __lsan_is_turned_off()
{
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Stage* stage = new Stage;
    stage->bus->Trace().Clear();  // the URB trace would grow with every input
    HANDLE port = stage->Open();
    std::vector<std::unique_ptr<Call>> calls;
    Reader reader(data, size);
    while (!reader.AtEnd() && calls.size() < kMaxRequests) {
        auto call = std::make_unique<Call>();
        const ULONG code = NextCode(reader);
        call->input.assign(reader.Little(2), 0);
        call->outputLength = reader.Little(2);
        call->output.assign(call->outputLength + 1, kOutputMarker);
        reader.Fill(call->input);
        call->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        (void)DeviceIoControl(port, code, call->input.data(), DWORD(call->input.size()), call->output.data(),
                              call->outputLength, &bytes, &call->overlapped);
        calls.push_back(std::move(call));
    }
    CloseHandle(port);
    for (const auto& call : calls) {
        WaitForSingleObject(call->overlapped.hEvent, INFINITE);
        CloseHandle(call->overlapped.hEvent);
        Check(*call);
    }
    stage->Settle();
    if (PoolBlocks() != stage->idlePool) {
        std::abort();
    }
    return 0;
}
