#include "tools/session.h"

#include "host/core/host.h"
#include "host/core/status_text.h"
#include "host/pnp/devnode.h"
#include "tools/answer_view.h"
#include "tools/settings_check.h"
#include "tools/tables.h"
#include "tools/win32_errors.h"
#include "usbsim/com_client.h"
#include "usbsim/demo_instrument.h"
#include "usbsim/descriptors.h"
#include "usbsim/main_job.h"

#include <algorithm>
#include <cstring>

namespace tools {

namespace {

constexpr DWORD kReadChunkBytes = 65536;
// A read waits at most this long for its next bytes before it looks whether
// it was stopped; it returns at once when bytes come.
constexpr DWORD kStopCheckMs = 50;

// By the host's clock, so that a time-out on the virtual clock is the
// virtual time the port's reads waited.
double SecondsSince(int64_t start)
{
    constexpr double kHundredNsPerSecond = 1e7;
    return double(host::Now() - start) / kHundredNsPerSecond;
}

// The nth serial number after the first, its trailing digits counted up:
// ZS000001, ZS000002...
std::string NthSerial(const std::string& first, unsigned n)
{
    std::string serial = first;
    // Adds n from the last digit leftwards and carries: ZS000009 with n = 1 turns the 9 into 0,
    // carries 1 and gives ZS000010. The loop ends once nothing is left to carry or a character is
    // no digit.
    for (size_t i = serial.size(); n > 0 && i > 0; i--) {
        char& digit = serial[i - 1];
        if (digit < '0' || digit > '9') {
            break;
        }
        const unsigned sum = unsigned(digit - '0') + n;
        digit = char('0' + sum % 10);
        n = sum / 10;
    }
    // A serial number without trailing digits cannot be counted up and gets a suffix instead: ABC
    // with n = 2 gives ABC-2. For n = 0 the first number comes back unchanged.
    return n == 0 ? serial : first + "-" + std::to_string(n);
}

std::string Win32Error(const char* what, DWORD error)
{
    return std::string(what) + ": " + Win32ErrorText(error);
}

// A time-out field: MAXDWORD means something of its own in the read fields,
// so it is named rather than shown as 4294967295.
std::string Milliseconds(DWORD value)
{
    return value == MAXDWORD ? "MAXDWORD" : std::to_string(value);
}

const char* ParityName(BYTE parity)
{
    // The order follows the Win32 constants, NOPARITY (0) to SPACEPARITY (4).
    static const char* const kNames[] = {"none", "odd", "even", "mark", "space"};
    return parity < 5 ? kNames[parity] : "?";
}

const char* StopBitsName(BYTE stopBits)
{
    // The DCB holds a code, not a count: ONESTOPBIT is 0 and TWOSTOPBITS is 2.
    static const char* const kNames[] = {"1", "1.5", "2"};
    return stopBits < 3 ? kNames[stopBits] : "?";
}

}  // namespace

void StartHost(host::ClockMode clock)
{
    host::HostOptions options;
    options.clock = clock;
    options.mainThreadName = "zorvport";
    host::Initialize(options);
}

unsigned BulkPacketBytes(const InstrumentOptions& options)
{
    return usbsim::BulkPacketSize(options.config.descriptors.speed);
}

Session::~Session()
{
    // Start may fail after the driver has loaded and leaves the teardown to this point. An
    // explicit Finish clears mDriver, so the work is not done twice.
    if (mDriver != nullptr) {
        Finish();
    }
}

bool Session::Start(const InstrumentOptions& options, const std::string& pcapPath, std::string* error)
{
    mPacketBytes = BulkPacketBytes(options);
    const NTSTATUS loaded = host::LoadDriver(usbsim::ProductDriverImage(), &mDriver);
    if (!NT_SUCCESS(loaded)) {
        mDriver = nullptr;
        *error = "the driver did not load: status " + host::StatusText(loaded);
        return false;
    }
    std::fprintf(mLog, "zorvport %s loaded on the kernel host\n", generated::kVersion);
    if (options.usb) {
        mReal = std::make_unique<RealInstruments>();
        if (!mReal->Start(*options.usb, mLog, error)) {
            return false;
        }
        mInstancePath = mReal->InstancePath();
        PrintNewEvents();
        return ChoosePort(options.portName, error);
    }
    // The trace goes to its file as it happens; the bus keeps only a ring.
    const usbsim::TraceDefaults before = usbsim::GetTraceDefaults();
    usbsim::TraceDefaults streamed = before;
    streamed.pcapPath = pcapPath;
    usbsim::SetTraceDefaults(streamed);
    mBus = std::make_unique<usbsim::UsbBus>();
    usbsim::SetTraceDefaults(before);
    mPcapPath = pcapPath;
    if (!mPcapPath.empty() && !mBus->StreamOpened()) {
        *error = "the URB trace cannot be written to " + pcapPath;
        return false;
    }
    for (unsigned n = 0; n < options.count; n++) {
        usbsim::TmcDeviceConfig config = options.config;
        config.serialNumber = NthSerial(options.config.serialNumber, n);
        auto device = std::make_shared<usbsim::TmcDevice>(config);
        device->EditFaults([&](usbsim::Faults& faults) { faults.answerDelayMs = options.answerDelayMs; });
        mDevices.push_back(device);
    }
    if (!Replug()) {
        *error = "the instrument did not start";
        return false;
    }
    return ChoosePort(options.portName, error);
}

// The port asked for (empty: the first instrument's), among the SERIALCOMM
// map's, opened.
bool Session::ChoosePort(const std::string& asked, std::string* error)
{
    const std::vector<std::u16string> names = usbsim::SerialCommNames();
    if (names.empty()) {
        *error = "no COM port in the SERIALCOMM map";
        return false;
    }
    mPortName = asked.empty() ? names.front() : host::Utf16(asked);
    if (std::find(names.begin(), names.end(), mPortName) == names.end()) {
        std::string list;
        for (const std::u16string& name : names) {
            list += (list.empty() ? "" : ", ") + host::Utf8(name);
        }
        *error = "--port " + asked + ": no such port; the instruments' ports are " + list;
        return false;
    }
    return OpenPort(error);
}

bool Session::OpenPort(std::string* error)
{
    const std::u16string path = host::DevicePath(mPortName);
    if (mOverlapped && mIoEvent == nullptr) {
        mIoEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    mPort = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, mOverlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (mPort == INVALID_HANDLE_VALUE) {
        *error = Win32Error(("cannot open " + host::Utf8(path)).c_str(), GetLastError());
        return false;
    }
    mTimeoutsSet = false;
    std::fprintf(mLog, "port %s open (%s)\n", host::Utf8(mPortName).c_str(), host::Utf8(path).c_str());
    return true;
}

void Session::ClosePort()
{
    if (mPort != INVALID_HANDLE_VALUE) {
        ::CloseHandle(mPort);
        // The invalid value marks the port as closed, which makes a second ClosePort harmless and
        // lets Replug open it again.
        mPort = INVALID_HANDLE_VALUE;
    }
}

bool Session::Reopen(std::string* error)
{
    // The old handle has to go first, because the port is opened without sharing.
    ClosePort();
    return OpenPort(error);
}

bool Session::Plugged() const
{
    return mReal != nullptr ? mReal->Present() : mPlugged;
}

bool Session::StaticPort() const
{
    // Looks at the first instrument's key only. A missing value, one that is no DWORD and a zero
    // all count as not static.
    const auto value = host::ReadRegistryValue(host::HardwareKeyPath(mInstancePath), u"StaticDeviceObject");
    return value && value->Dword() && *value->Dword() != 0;
}

bool Session::Write(std::string_view text, unsigned timeoutMs, std::string* error)
{
    if (!SetTimeouts(ReadTimeouts(timeoutMs))) {
        *error = Win32Error("SetCommTimeouts failed", GetLastError());
        return false;
    }
    DWORD written = 0;
    if (!PortWrite(text.data(), static_cast<DWORD>(text.size()), &written)) {
        *error = Win32Error("write failed", GetLastError());
        return false;
    }
    if (written != text.size()) {
        *error = "write timed out (" + std::to_string(timeoutMs) + " ms) after " + std::to_string(written) + " of " +
                 std::to_string(text.size()) + " bytes";
        return false;
    }
    return true;
}

BOOL Session::PortRead(void* buffer, DWORD size, DWORD* got, HANDLE event)
{
    if (!mOverlapped) {
        return ReadFile(mPort, buffer, size, got, nullptr);
    }
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event != nullptr ? event : mIoEvent;
    if (!ReadFile(mPort, buffer, size, nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING) {
        *got = 0;
        return FALSE;
    }
    return GetOverlappedResult(mPort, &overlapped, got, TRUE);
}

BOOL Session::PortWrite(const void* bytes, DWORD size, DWORD* put, HANDLE event)
{
    if (!mOverlapped) {
        return WriteFile(mPort, bytes, size, put, nullptr);
    }
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event != nullptr ? event : mIoEvent;
    if (!WriteFile(mPort, bytes, size, nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING) {
        *put = 0;
        return FALSE;
    }
    return GetOverlappedResult(mPort, &overlapped, put, TRUE);
}

// Reads return at once with what has arrived, or wait for the first byte up
// to timeoutMs (a slice of it when they may be stopped); writes take at most
// timeoutMs.
COMMTIMEOUTS Session::ReadTimeouts(unsigned timeoutMs, bool stoppable)
{
    const DWORD slice = stoppable ? std::min<DWORD>(timeoutMs, kStopCheckMs) : timeoutMs;
    return {MAXDWORD, MAXDWORD, slice, 0, timeoutMs};
}

// The port's time-outs, set only when they change: a query costs no
// request for them then.
bool Session::SetTimeouts(const COMMTIMEOUTS& timeouts)
{
    if (mTimeoutsSet && std::memcmp(&timeouts, &mTimeouts, sizeof timeouts) == 0) {
        return true;
    }
    if (!SetCommTimeouts(mPort, const_cast<COMMTIMEOUTS*>(&timeouts))) {
        mTimeoutsSet = false;
        return false;
    }
    mTimeouts = timeouts;
    mTimeoutsSet = true;
    return true;
}

bool Session::Send(std::string_view text, std::string* error)
{
    DWORD written = 0;
    if (!PortWrite(text.data(), static_cast<DWORD>(text.size()), &written)) {
        *error = Win32Error("write failed", GetLastError());
        return false;
    }
    if (written != text.size()) {
        *error = "write timed out after " + std::to_string(written) + " of " + std::to_string(text.size()) + " bytes";
        return false;
    }
    return true;
}

std::string Session::Terminator() const
{
    static const char* const kTerminators[] = {"\n", "\r", "\r\n", "\n\r"};
    const auto value = host::ReadRegistryValue(host::HardwareKeyPath(mInstancePath), u"TxTerminationType");
    const uint32_t rule = value && value->Dword() ? *value->Dword() : 0;
    return kTerminators[rule < 4 ? rule : 0];
}

bool Session::BeginDiscard(std::string* error)
{
    if (!Send(Terminator(), error)) {
        return false;
    }
    if (!PurgeComm(mPort, PURGE_RXABORT | PURGE_RXCLEAR)) {
        *error = Win32Error("PurgeComm failed", GetLastError());
        return false;
    }
    return true;
}

bool Session::FinishDiscard(std::string* error)
{
    if (!FlushFileBuffers(mPort)) {
        *error = Win32Error("FlushFileBuffers failed", GetLastError());
        return false;
    }
    if (!PurgeComm(mPort, PURGE_RXABORT | PURGE_RXCLEAR)) {
        *error = Win32Error("PurgeComm failed", GetLastError());
        return false;
    }
    return true;
}

Answer Session::ReadAnswer(unsigned timeoutMs, const std::function<void(size_t, size_t)>& progress,
                           const std::atomic<bool>* stop)
{
    // Each read returns at once with what has arrived, or waits for the
    // first byte: up to timeoutMs in all since the last bytes, a slice at a
    // time when it may be stopped.
    Answer answer;
    const int64_t start = host::Now();
    int64_t lastBytes = start;
    if (!SetTimeouts(ReadTimeouts(timeoutMs, stop != nullptr))) {
        return answer;
    }
    std::string chunk(kReadChunkBytes, '\0');
    for (;;) {
        if (stop != nullptr && stop->load()) {
            answer.interrupted = true;
            break;
        }
        size_t expected = 0;
        if (!answer.bytes.empty() && answer.bytes[0] == '#') {
            size_t header = 0;
            bool malformed = false;
            const std::optional<size_t> length = usbsim::BlockLength(answer.bytes, &header, &malformed);
            if (length) {
                expected = header + *length + 1;
                if (progress && expected >= kLargeAnswerBytes) {
                    progress(answer.bytes.size(), expected);
                }
                if (answer.bytes.size() >= expected) {
                    answer.complete = answer.bytes.back() == '\n';
                    break;
                }
            } else if (malformed && answer.bytes.back() == '\n') {
                answer.complete = true;  // a line that only starts like a block
                break;
            }
        } else if (!answer.bytes.empty() && answer.bytes.back() == '\n') {
            answer.complete = true;
            break;
        }
        const DWORD wanted = expected > answer.bytes.size()
                                 ? static_cast<DWORD>(std::min<size_t>(kReadChunkBytes, expected - answer.bytes.size()))
                                 : kReadChunkBytes;
        DWORD read = 0;
        if (!PortRead(chunk.data(), wanted, &read)) {
            break;
        }
        if (read == 0) {
            if (SecondsSince(lastBytes) * 1000 >= timeoutMs) {
                break;
            }
            continue;
        }
        lastBytes = host::Now();
        answer.bytes.append(chunk.data(), read);
    }
    answer.seconds = SecondsSince(start);
    return answer;
}

bool Session::Unplug()
{
    if (mReal != nullptr) {
        std::fprintf(mLog, "a real instrument is unplugged by hand\n");
        return false;
    }
    if (!mPlugged) {
        std::fprintf(mLog, "the instrument is unplugged already\n");
        return false;
    }
    for (const usbsim::PluggedDevice& plugged : mPluggedDevices) {
        mBus->Unplug(plugged);
    }
    mPluggedDevices.clear();
    mPlugged = false;
    std::fprintf(mLog, "unplugged\n");
    // A static port keeps its device object; any other goes with the
    // instrument, and its handle is closed as an application would, so that
    // the stack can be removed and the instrument come back.
    if (PortOpen() && !StaticPort()) {
        std::fprintf(mLog, "port %s went with the instrument; closed\n", host::Utf8(mPortName).c_str());
        ClosePort();
    } else if (PortOpen()) {
        std::fprintf(mLog, "port %s stays open (a static port)\n", host::Utf8(mPortName).c_str());
    }
    PrintNewEvents();
    return true;
}

bool Session::Replug()
{
    if (mReal != nullptr) {
        std::fprintf(mLog, "a real instrument is plugged in by hand; its port is opened again when it is back\n");
        return false;
    }
    if (mPlugged) {
        std::fprintf(mLog, "the instrument is plugged in already\n");
        return false;
    }
    bool ok = true;
    for (const auto& device : mDevices) {
        const usbsim::PluggedDevice plugged = mBus->Plug(device);
        const bool started = plugged.arrival == host::Arrival::Started;
        std::fprintf(mLog, "plugged %s: %s\n", host::Utf8(plugged.instancePath).c_str(),
                     started ? "started" : ("did not start, status " + host::StatusText(plugged.status)).c_str());
        ok = ok && started;
        mPluggedDevices.push_back(plugged);
        if (mInstancePath.empty()) {
            mInstancePath = plugged.instancePath;
        }
    }
    mPlugged = true;
    std::string error;
    if (ok && !mPortName.empty() && !PortOpen() && !OpenPort(&error)) {
        std::fprintf(mLog, "%s\n", error.c_str());
        ok = false;
    }
    PrintNewEvents();
    return ok;
}

bool Session::Suspend()
{
    const host::PowerOutcome outcome = host::Suspend();
    std::fprintf(mLog, "suspend: %s\n",
                 NT_SUCCESS(outcome.status) ? "the system sleeps (S3)"
                                            : ("refused, status " + host::StatusText(outcome.status)).c_str());
    PrintNewEvents();
    return NT_SUCCESS(outcome.status);
}

bool Session::Resume()
{
    const host::PowerOutcome outcome = host::Resume();
    std::fprintf(mLog, "resume: %s\n",
                 NT_SUCCESS(outcome.status) ? "the system works again (S0)"
                                            : ("failed, status " + host::StatusText(outcome.status)).c_str());
    PrintNewEvents();
    return NT_SUCCESS(outcome.status);
}

std::string Session::Status() const
{
    std::string text = PresenceStatus();
    if (!PortOpen()) {
        text += "port " + host::Utf8(mPortName) + ": closed\n";
    } else {
        text += PortStatus();
    }
    return text + SettingsStatus();
}

std::string Session::PresenceStatus() const
{
    const host::SystemPower power = host::CurrentSystemPower();
    std::string text = std::string("instrument: ") + (mReal != nullptr ? "real, " : "") +
                       (Plugged() ? "plugged in" : "unplugged") + "; system: " +
                       (power == host::SystemPower::Working    ? "working"
                        : power == host::SystemPower::Sleeping ? "sleeping"
                                                               : "off") +
                       "\n";
    if (const host::DevNode* node = host::FindDevNode(mInstancePath)) {
        const NTSTATUS failure = host::DevNodeFailure(node);
        text += "device " + host::Utf8(mInstancePath) + ": " +
                (!NT_SUCCESS(failure)                ? "failed, status " + host::StatusText(failure)
                 : host::DevNodePdo(node) != nullptr ? std::string("present, its stack built")
                                                     : std::string("not present")) +
                "\n";
    }
    return text;
}

// What the comm functions tell of the open port.
std::string Session::PortStatus() const
{
    char line[256];
    std::string text;
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(mPort, &dcb)) {
        std::snprintf(line, sizeof line, "port %s: %lu baud, %u data bits, parity %s, %s stop bit%s\n",
                      host::Utf8(mPortName).c_str(), static_cast<unsigned long>(dcb.BaudRate), dcb.ByteSize,
                      ParityName(dcb.Parity), StopBitsName(dcb.StopBits), dcb.StopBits == ONESTOPBIT ? "" : "s");
    } else {
        std::snprintf(line, sizeof line, "port %s: GetCommState failed, %s\n", host::Utf8(mPortName).c_str(),
                      Win32ErrorText(GetLastError()).c_str());
    }
    text += line;
    if (GetCommState(mPort, &dcb)) {
        std::string flow = dcb.fOutxCtsFlow ? "RTS/CTS" : "";
        if (dcb.fOutX || dcb.fInX) {
            flow += std::string(flow.empty() ? "" : ", ") + "XON/XOFF" +
                    (dcb.fOutX && dcb.fInX ? ""
                     : dcb.fOutX           ? " (output)"
                                           : " (input)");
        }
        text += "flow control: " + (flow.empty() ? std::string("none") : flow) + "\n";
    }
    DWORD modem = 0;
    if (GetCommModemStatus(mPort, &modem)) {
        std::snprintf(line, sizeof line, "modem lines: CTS %s, DSR %s, RI %s, DCD %s\n",
                      modem & MS_CTS_ON ? "on" : "off", modem & MS_DSR_ON ? "on" : "off",
                      modem & MS_RING_ON ? "on" : "off", modem & MS_RLSD_ON ? "on" : "off");
        text += line;
    }
    DWORD errors = 0;
    COMSTAT stat = {};
    if (ClearCommError(mPort, &errors, &stat)) {
        std::snprintf(line, sizeof line, "queues: %lu bytes to read, %lu bytes to send; error word 0x%lx\n",
                      static_cast<unsigned long>(stat.cbInQue), static_cast<unsigned long>(stat.cbOutQue),
                      static_cast<unsigned long>(errors));
        text += line;
    } else {
        text += "queues: ClearCommError failed, " + Win32ErrorText(GetLastError()) + "\n";
    }
    COMMTIMEOUTS timeouts = {};
    if (GetCommTimeouts(mPort, &timeouts)) {
        text += "time-outs (ms): read interval " + Milliseconds(timeouts.ReadIntervalTimeout) + ", read total " +
                Milliseconds(timeouts.ReadTotalTimeoutMultiplier) + " x byte + " +
                Milliseconds(timeouts.ReadTotalTimeoutConstant) + ", write total " +
                Milliseconds(timeouts.WriteTotalTimeoutMultiplier) + " x byte + " +
                Milliseconds(timeouts.WriteTotalTimeoutConstant) + "\n";
    }
    return text;
}

// The first instrument's hardware key, with the value the driver uses
// beside a number it clamps.
std::string Session::SettingsStatus() const
{
    if (mInstancePath.empty()) {
        return "";
    }
    std::string text = "settings (the instrument's hardware key):\n";
    for (const host::RegistryValue& value : host::RegistryValues(host::HardwareKeyPath(mInstancePath))) {
        host::RegFileValue asFile;
        asFile.name = value.name;
        asFile.type = value.type;
        asFile.data = value.data;
        const std::string shown = value.Dword()          ? std::to_string(*value.Dword())
                                  : value.type == REG_SZ ? host::Utf8(value.Text())
                                                         : "(type " + std::to_string(value.type) + ")";
        const auto note = ClampNote(asFile, mPacketBytes);
        text += "  " + host::Utf8(value.name) + " = " + shown +
                (note ? "; the driver uses " + note->substr(note->find("uses ") + 5) : "") + "\n";
    }
    return text;
}

void Session::PrintNewEvents()
{
    const std::vector<host::EventLogEntry> entries = host::EventLogEntries();
    // mEventsShown counts the entries already printed, so each call continues after the last one
    // and repeats nothing.
    for (size_t i = mEventsShown; i < entries.size(); i++) {
        const std::optional<std::u16string> text = host::RenderEventLogEntry(entries[i], host::DriverMessageTable());
        // An entry that the driver's message table cannot render is printed in its plain form
        // instead of being dropped.
        std::fprintf(mLog, "event log: %s\n",
                     text ? host::Utf8(*text).c_str() : host::FormatEventLogEntry(entries[i]).c_str());
    }
    mEventsShown = entries.size();
}

bool Session::Finish()
{
    ClosePort();
    bool ok = true;
    if (mBus != nullptr) {
        for (const usbsim::PluggedDevice& plugged : mPluggedDevices) {
            mBus->Unplug(plugged);
        }
        mPluggedDevices.clear();
        mPlugged = false;
    }
    if (mBus != nullptr && !mPcapPath.empty()) {
        ok = mBus->Trace().EndStream();
        std::fprintf(mLog, "URB trace: %llu records %s %s\n", static_cast<unsigned long long>(mBus->Trace().Streamed()),
                     ok ? "written to" : "could NOT all be written to", mPcapPath.c_str());
    }
    mBus.reset();
    mDevices.clear();
    mReal.reset();  // its devices unplugged and its threads joined before the driver unloads
    PrintNewEvents();
    if (mIoEvent != nullptr) {
        ::CloseHandle(mIoEvent);
        mIoEvent = nullptr;
    }
    if (mDriver != nullptr) {
        host::UnloadDriver(mDriver);  // stops with "leak at unload" if anything is left
        mDriver = nullptr;
        std::fprintf(mLog, "unplugged, driver unloaded; leak check passed\n");
    }
    return ok;
}

}  // namespace tools
