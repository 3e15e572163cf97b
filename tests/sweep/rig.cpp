#include "tests/sweep/rig.h"

#include "frame/event_log.h"
#include "host/host_io.h"
#include "host/devnode.h"
#include "host/host_reg.h"

namespace proof {
namespace {

constexpr char16_t kInstrumentId[] = u"USB\\VID_5A56&PID_0488";
constexpr DWORD kAnswerWaitMs = 2000;
constexpr DWORD kQuietMs = 100;  // no byte for this long: nothing more is coming
constexpr int kRemovalWaitMs = 10000;
constexpr int kStaleAnswers = 4;  // answers left by requests a fault cut short

}  // namespace

Rig::Rig()
{
    host::ResetRegistry();
    host::ClearEventLog();
    if (host::LoadDriver({u"zorvport", DriverEntry, {kInstrumentId}}, &mDriver) != STATUS_SUCCESS) {
        mDriver = nullptr;
    }
    mBus = std::make_unique<usbsim::UsbBus>();
}

Rig::~Rig()
{
    if (mDriver != nullptr) {
        Finish();
    }
}

usbsim::PluggedDevice Rig::Plug(const std::vector<Setting>& settings, const usbsim::PlugOptions& options,
                                const std::function<void(usbsim::Faults&)>& faults)
{
    const std::u16string instance = std::u16string(kInstrumentId) + u"\\" + host::Utf16(kSerial);
    for (const Setting& setting : settings) {
        host::PresetHardwareDword(instance, setting.name, setting.value);
    }
    usbsim::TmcDeviceConfig config;
    config.serialNumber = kSerial;
    mDevices.push_back(std::make_shared<usbsim::TmcDevice>(config));
    if (faults) {
        mDevices.back()->EditFaults(faults);
    }
    mPlugged.push_back(mBus->Plug(mDevices.back(), options));
    return mPlugged.back();
}

void Rig::Unplug()
{
    if (mPlugged.empty()) {
        return;
    }
    mBus->Unplug(mPlugged.back());
    // The removal may finish on the hub's thread (an instrument that left by
    // itself): the instance is free again once its PDO is gone.
    const std::u16string instance = mPlugged.back().instancePath;
    for (int ms = 0; ms < kRemovalWaitMs; ms++) {
        const host::DevNode* node = host::FindDevNode(instance);
        if (node == nullptr || host::DevNodePdo(node) == nullptr) {
            return;
        }
        LARGE_INTEGER tick{.QuadPart = -10000};
        KeDelayExecutionThread(KernelMode, FALSE, &tick);
    }
}

bool Rig::Gone() const
{
    return !mPlugged.empty() && mPlugged.back().port && mPlugged.back().port->Gone();
}

std::vector<std::string> Rig::Finish()
{
    std::vector<std::string> problems;
    for (const usbsim::PluggedDevice& plugged : mPlugged) {
        mBus->Unplug(plugged);
    }
    mPlugged.clear();
    mBus.reset();
    if (mDriver != nullptr) {
        host::UnloadDriver(mDriver);
        mDriver = nullptr;
    }
    for (const host::ViolationRecord& record : host::TakeCapturedViolations()) {
        problems.push_back(record.rule + " in " + record.caller + ": " + record.details);
    }
    if (const size_t irps = host::LiveIrpCount(); irps != 0) {
        problems.push_back(std::to_string(irps) + " request packets alive after unload");
    }
    return problems;
}

uint64_t NowMs()
{
    return static_cast<uint64_t>(host::Now()) / 10000;
}

void SleepMs(uint64_t ms)
{
    LARGE_INTEGER delay{.QuadPart = -10000LL * static_cast<LONGLONG>(ms)};
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

Pending::Pending(HANDLE port, bool write, std::string bytes, size_t readLength) : mPort(port), mWrite(write)
{
    mOverlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    mBuffer = write ? std::move(bytes) : std::string(readLength, '\0');
    DWORD moved = 0;
    const BOOL ok = write ? WriteFile(port, mBuffer.data(), DWORD(mBuffer.size()), &moved, &mOverlapped)
                          : ReadFile(port, mBuffer.data(), DWORD(mBuffer.size()), &moved, &mOverlapped);
    mFailedAtOnce = !ok && GetLastError() != ERROR_IO_PENDING;
}

Pending::~Pending()
{
    CloseHandle(mOverlapped.hEvent);
}

bool Pending::Done() const
{
    return mFailedAtOnce || WaitForSingleObject(mOverlapped.hEvent, 0) == WAIT_OBJECT_0;
}

// The result is in place a moment before the event is signalled: wait for
// both, so that Done agrees and the event is not closed while in use.
void Pending::Wait()
{
    DWORD moved = 0;
    if (!mFailedAtOnce) {
        (void)GetOverlappedResult(mPort, &mOverlapped, &moved, TRUE);
        (void)WaitForSingleObject(mOverlapped.hEvent, INFINITE);
    }
}

void Pending::Cancel()
{
    cancelledByOwner = true;
    (void)CancelIoEx(mPort, &mOverlapped);
}

bool ControlIn(HANDLE port, DWORD code, const void* input, DWORD inputBytes)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(port, code, const_cast<void*>(input), inputBytes, nullptr, 0, &bytes, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(port, &overlapped, &bytes, TRUE);
    }
    CloseHandle(overlapped.hEvent);
    return ok;
}

bool SetTimeouts(HANDLE port, const COMMTIMEOUTS& timeouts)
{
    SERIAL_TIMEOUTS serial = {timeouts.ReadIntervalTimeout, timeouts.ReadTotalTimeoutMultiplier,
                              timeouts.ReadTotalTimeoutConstant, timeouts.WriteTotalTimeoutMultiplier,
                              timeouts.WriteTotalTimeoutConstant};
    return ControlIn(port, IOCTL_SERIAL_SET_TIMEOUTS, &serial, sizeof serial);
}

bool OpenPort(usbsim::ComClient& client, DWORD flags)
{
    const std::vector<std::u16string> names = usbsim::SerialCommNames();
    return names.size() == 1 && client.Open(names.front(), flags);
}

bool Identifies(usbsim::ComClient& client)
{
    // What is still on its way from an answer a fault cut short goes first.
    if (!client.SetTimeouts(usbsim::FirstBytesTimeouts(kQuietMs))) {
        return false;
    }
    while (!client.ReadSome(65536).empty()) {
    }
    if (!client.SetTimeouts(usbsim::FirstBytesTimeouts(kAnswerWaitMs)) ||
        !PurgeComm(client.Handle(), PURGE_RXCLEAR | PURGE_TXCLEAR) || !client.Write("*IDN?\n")) {
        return false;
    }
    for (int line = 0; line <= kStaleAnswers; line++) {
        const std::string answer = client.ReadLine();
        if (answer == kIdentity) {
            return true;
        }
        if (answer.empty()) {
            return false;
        }
    }
    return false;
}

std::vector<std::u16string> ErrorLines()
{
    std::vector<std::u16string> lines;
    for (const host::EventLogEntry& entry : host::EventLogEntries()) {
        if (entry.errorCode == kEventLogError) {
            lines.insert(lines.end(), entry.strings.begin(), entry.strings.end());
        }
    }
    return lines;
}

}  // namespace proof
