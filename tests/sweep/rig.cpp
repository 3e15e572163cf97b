#include "tests/sweep/rig.h"

#include "frame/event_log.h"
#include "host/io/host_io.h"
#include "host/pnp/devnode.h"
#include "host/reg/host_reg.h"
#include "usbsim/bus_trace.h"

#include <algorithm>
#include <map>

namespace proof {
namespace {

constexpr char16_t kInstrumentId[] = u"USB\\VID_5A56&PID_0488";
constexpr DWORD kAnswerWaitMs = 2000;
constexpr DWORD kQuietMs = 2000;  // no byte for this long: nothing more is coming (the link may wait 500 ms)
constexpr int kRemovalWaitMs = 10000;
constexpr int kStaleAnswers = 4;  // answers left by requests a fault cut short

constexpr uint8_t kDevDepMsgOut = 1;
constexpr uint8_t kDevDepMsgIn = 2;

// Reads a little-endian 32-bit value: bytes 10 02 00 00 give 0x210, or 528. The caller must make
// sure that at + 3 is inside the data. The top byte is widened first because shifting 0x80 or more
// by 24 would reach the sign bit of an int.
uint32_t Le32(const std::vector<uint8_t>& data, size_t at)
{
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | uint32_t(data[at + 3]) << 24;
}

}  // namespace

Rig::Rig()
{
    host::ResetRegistry();
    host::ClearEventLog();
    // A null mDriver means there is nothing to unload. Finish sets it to null too, which keeps the
    // destructor from finishing a second time.
    if (host::LoadDriver({u"zorvport", DriverEntry, {kInstrumentId}}, &mDriver) != STATUS_SUCCESS) {
        mDriver = nullptr;
    }
    usbsim::SetTraceDefaults({usbsim::TraceCapture::Full, {}});  // the wire accounting reads every record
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
    // The hardware id, a backslash and the serial number make the instance path, here
    // USB\VID_5A56&PID_0488\ZS000001. The settings are stored under it before the device is
    // plugged, so they are there when the driver starts on it.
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
    // The entry stays in mPlugged, so Gone and Plugged still answer for this instrument
    // afterwards.
    mBus->Unplug(mPlugged.back());
    // The removal may finish on the hub's thread (an instrument that left by
    // itself): the instance is free again once its PDO is gone.
    const std::u16string instance = mPlugged.back().instancePath;
    // One turn sleeps 1 ms (10000 units of 100 ns, negative for a relative delay), so the wait
    // lasts about ten seconds at most. Running out of turns is not reported to the caller.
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
    // Devices go first, then the bus, then the driver. Violations and live request packets are
    // collected only after that, so those caused by the teardown itself are in the list as well.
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
    // The event is manual-reset because Done and Wait may both look at it, repeatedly; an
    // auto-reset event would be consumed by the first wait that succeeds.
    mOverlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The request works on this member buffer and on mOverlapped until it completes, so both must
    // stay in place for that long. That is why a Pending cannot be copied.
    mBuffer = write ? std::move(bytes) : std::string(readLength, '\0');
    DWORD moved = 0;
    const BOOL ok = write ? WriteFile(port, mBuffer.data(), DWORD(mBuffer.size()), &moved, &mOverlapped)
                          : ReadFile(port, mBuffer.data(), DWORD(mBuffer.size()), &moved, &mOverlapped);
    // A request refused outright never signals its event. This flag makes Done true and lets Wait
    // return instead of blocking forever.
    mFailedAtOnce = !ok && GetLastError() != ERROR_IO_PENDING;
}

Pending::~Pending()
{
    // Neither cancels nor waits: the owner calls Wait before letting go of a request that may
    // still be in flight.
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
    // Cancelling only asks. The request may still complete with success, so the owner has to Wait
    // as usual, and the flag records that a cancel was tried whatever the final status says.
    cancelledByOwner = true;
    (void)CancelIoEx(mPort, &mOverlapped);
}

bool ControlIn(HANDLE port, DWORD code, const void* input, DWORD inputBytes)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(port, code, const_cast<void*>(input), inputBytes, nullptr, 0, &bytes, &overlapped);
    // On an overlapped handle the call may return early. Waiting here keeps the input, the
    // OVERLAPPED and the event alive until the request is finished.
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
    // Exactly one name is required: with two ports in the map this fails as it does with none.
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
    // The purge comes before the write, since PURGE_TXCLEAR after it could throw away the query
    // itself.
    if (!client.SetTimeouts(usbsim::FirstBytesTimeouts(kAnswerWaitMs)) ||
        !PurgeComm(client.Handle(), PURGE_RXCLEAR | PURGE_TXCLEAR) || !client.Write("*IDN?\n")) {
        return false;
    }
    // Reads up to five lines: four stale answers and then the wanted one. An empty line ends the
    // search at once.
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

// Answer payloads: a DEV_DEP_MSG_IN header opens each answer, whose
// TransferSize bytes may run on into the next transfers. The pipe fills its
// transfers in the order they were queued on it, which is the order of their
// submission records (made under the bus's lock); their completions may reach
// the trace in another order.
WireBytes AnswerBytes(const std::vector<usbsim::UrbEvent>& events, size_t from, int64_t afterTime)
{
    std::map<uint64_t, size_t> queuedAt;
    std::vector<const usbsim::UrbEvent*> filled;
    // Starts at zero rather than at from, because a transfer completed in the wanted range may
    // have been queued before it and its place in the queue is still needed for sorting.
    for (size_t i = 0; i < events.size(); i++) {
        const usbsim::UrbEvent& e = events[i];
        if (e.function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || e.endpoint != kBulkIn) {
            continue;
        }
        if (e.stage == usbsim::UrbStage::Submitted) {
            queuedAt[e.id] = i;
        } else if (i >= from && NT_SUCCESS(e.irpStatus) && !e.data.empty()) {
            filled.push_back(&e);
        }
    }
    std::sort(filled.begin(), filled.end(), [&queuedAt](const usbsim::UrbEvent* a, const usbsim::UrbEvent* b) {
        return queuedAt[a->id] < queuedAt[b->id];
    });
    WireBytes bytes;
    uint64_t remaining = 0;
    uint8_t device = 0;
    for (const usbsim::UrbEvent* filledEvent : filled) {
        const usbsim::UrbEvent& e = *filledEvent;
        // A message cut off by an unplug never gets its rest, so the count left over must not
        // swallow the first header from the next device address.
        if (e.deviceAddress != device) {
            device = e.deviceAddress;
            remaining = 0;
        }
        size_t at = 0;
        if (remaining == 0) {
            if (e.data.size() < kHeaderBytes || e.data[0] != kDevDepMsgIn) {
                continue;
            }
            remaining = Le32(e.data, 4);
            at = kHeaderBytes;
        }
        // With a TransferSize of 600 and a first transfer of 512 bytes, 500 are taken after the
        // header and 100 remain. The next transfer has no header and gives its first 100 bytes;
        // anything beyond them is padding and is dropped.
        const size_t take = std::min<uint64_t>(remaining, e.data.size() - at);
        const std::string payload(e.data.begin() + at, e.data.begin() + at + take);
        remaining -= take;
        bytes.all += payload;
        if (e.time > afterTime) {
            bytes.after += payload;
        }
    }
    return bytes;
}

// Command payloads: each DEV_DEP_MSG_OUT carries its TransferSize bytes.
// The trace keeps OUT data with the submission, the outcome with the
// completion.
WireBytes CommandBytes(const std::vector<usbsim::UrbEvent>& events, size_t from, int64_t afterTime)
{
    WireBytes bytes;
    std::map<uint64_t, const std::vector<uint8_t>*> submitted;
    for (size_t i = from; i < events.size(); i++) {
        const usbsim::UrbEvent& e = events[i];
        if (e.function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || e.endpoint != kBulkOut) {
            continue;
        }
        if (e.stage == usbsim::UrbStage::Submitted) {
            // Points into the caller's events, which outlive the map. A completion whose
            // submission lies before from finds no entry here and is skipped.
            submitted[e.id] = &e.data;
            continue;
        }
        const auto sent = submitted.find(e.id);
        if (sent == submitted.end() || !NT_SUCCESS(e.irpStatus)) {
            continue;
        }
        const std::vector<uint8_t>& data = *sent->second;
        if (data.size() < kHeaderBytes || data[0] != kDevDepMsgOut) {
            continue;
        }
        // Leaves out alignment padding: "*IDN?\n" has 6 bytes, so a transfer of 20 holds 8 after
        // the header and only 6 are taken. The other bound keeps a TransferSize larger than the
        // transfer from reading past its end.
        const size_t size = std::min<size_t>(Le32(data, 4), data.size() - kHeaderBytes);
        const std::string payload(data.begin() + kHeaderBytes, data.begin() + kHeaderBytes + size);
        bytes.all += payload;
        if (e.time > afterTime) {
            bytes.after += payload;
        }
    }
    return bytes;
}

std::vector<std::u16string> ErrorLines()
{
    std::vector<std::u16string> lines;
    for (const host::EventLogEntry& entry : host::EventLogEntries()) {
        if (entry.errorCode == kEventLogError) {
            // One entry may carry several strings; they are flattened into the list, so its length
            // is not the number of entries.
            lines.insert(lines.end(), entry.strings.begin(), entry.strings.end());
        }
    }
    return lines;
}

}  // namespace proof
