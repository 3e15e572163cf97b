#include "tests/serial/port/port_fixture.h"

#include "host/user/win32.h"
#include "serial/port_list.h"

namespace porttest {

namespace {

constexpr uint64_t kDeferredDeletionWaitMs = 1000;

}  // namespace

std::u16string InstancePath(const std::string& serial)
{
    return std::u16string(kInstrumentId) + u"\\" + host::Utf16(serial);
}

Preset Number(std::u16string name, ULONG value)
{
    return {std::move(name), value, {}};
}

Preset Text(std::u16string name, std::u16string value)
{
    return {std::move(name), std::nullopt, std::move(value)};
}

void PortTest::SetUp()
{
    host::ResetRegistry();
    host::ClearEventLog();
    ASSERT_EQ(host::LoadDriver({u"zorvport", DriverEntry, {kInstrumentId}}, &mDriver), STATUS_SUCCESS);
    usbsim::SetTraceDefaults({usbsim::TraceCapture::Full, {}});  // the tests read the wire
    mBus = std::make_unique<usbsim::UsbBus>();
}

void PortTest::TearDown()
{
    for (const usbsim::PluggedDevice& plugged : mPlugged) {
        mBus->Unplug(plugged);
    }
    mPlugged.clear();
    mBus.reset();
    // A static port's last close hands its deletion to a worker thread.
    const uint64_t limit = NowMs() + kDeferredDeletionWaitMs;
    WaitUntil([&] { return host::PoolUsageOf(SerialPort::kPoolTag).blocks == 0 || NowMs() > limit; });
    if (mDriver != nullptr) {
        host::UnloadDriver(mDriver);
    }
    EXPECT_EQ(host::LiveIrpCount(), 0u);
}

usbsim::PluggedDevice PortTest::Plug(const std::string& serial, const std::vector<Preset>& presets)
{
    const std::u16string instance = InstancePath(serial);
    for (const Preset& preset : presets) {
        if (preset.number) {
            host::PresetHardwareDword(instance, preset.name, *preset.number);
        } else {
            host::PresetHardwareString(instance, preset.name, preset.text);
        }
    }
    usbsim::TmcDeviceConfig config;
    config.serialNumber = serial;
    auto device = std::make_shared<usbsim::TmcDevice>(config);
    mDevices.push_back(device);
    usbsim::PluggedDevice plugged = mBus->Plug(device);
    mPlugged.push_back(plugged);
    return plugged;
}

void PortTest::Unplug(const usbsim::PluggedDevice& plugged)
{
    mBus->Unplug(plugged);
}

TmcFunctionDevice* PortTest::FunctionDevice(PDEVICE_OBJECT pdo) const
{
    if (pdo == nullptr || pdo->AttachedDevice == nullptr || pdo->AttachedDevice->DriverObject != mDriver) {
        return nullptr;
    }
    return static_cast<TmcFunctionDevice*>(OwnerOf(HeaderOf(pdo->AttachedDevice)));
}

std::vector<SerialPort*> PortTest::Ports() const
{
    std::vector<SerialPort*> ports;
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&gDriver->mPortListLock);
    for (PLIST_ENTRY entry = gDriver->mPorts.Flink; entry != &gDriver->mPorts; entry = entry->Flink) {
        ports.push_back(CONTAINING_RECORD(entry, PortListEntry, links)->port);
    }
    KeReleaseSpinLock(&gDriver->mPortListLock, irql);
    return ports;
}

void PortTest::HoldPort(SerialPort* port)
{
    ReferencePort(port);
}

void PortTest::ReleaseHeldPort(SerialPort* port)
{
    ReleasePort(gDriver, port);
}

void PortTest::WaitUntil(const std::function<bool()>& done)
{
    while (!done()) {
        LARGE_INTEGER tick{.QuadPart = -10000};
        KeDelayExecutionThread(KernelMode, FALSE, &tick);
    }
}

std::vector<std::u16string> PortTest::EventTexts() const
{
    std::vector<std::u16string> texts;
    for (const host::EventLogEntry& entry : host::EventLogEntries()) {
        texts.insert(texts.end(), entry.strings.begin(), entry.strings.end());
    }
    return texts;
}

std::vector<std::pair<std::u16string, std::u16string>> PortTest::SerialCommMap() const
{
    std::vector<std::pair<std::u16string, std::u16string>> map;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return map;
    }
    for (DWORD index = 0;; index++) {
        WCHAR name[256];
        DWORD nameChars = 256;
        BYTE data[512];
        DWORD dataBytes = sizeof data;
        DWORD type = 0;
        if (RegEnumValueW(key, index, name, &nameChars, nullptr, &type, data, &dataBytes) != ERROR_SUCCESS) {
            break;
        }
        map.emplace_back(std::u16string(name, nameChars), std::u16string(reinterpret_cast<const char16_t*>(data)));
    }
    RegCloseKey(key);
    return map;
}

std::vector<std::u16string> PortTest::Interfaces(const GUID& classGuid) const
{
    GUID guid = classGuid;
    ULONG chars = 0;
    if (CM_Get_Device_Interface_List_SizeW(&chars, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
        CR_SUCCESS) {
        return {};
    }
    std::u16string buffer(chars, u'\0');
    if (CM_Get_Device_Interface_ListW(&guid, nullptr, buffer.data(), chars, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
        CR_SUCCESS) {
        return {};
    }
    std::vector<std::u16string> names;
    for (size_t at = 0; at < buffer.size() && buffer[at] != 0;) {
        const size_t end = buffer.find(u'\0', at);
        names.push_back(buffer.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

uint64_t NowMs()
{
    return static_cast<uint64_t>(host::Now()) / 10000;
}

Transfer::Transfer(HANDLE port, bool write, std::string data, size_t readLength) : mPort(port)
{
    mOverlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    mBuffer = write ? std::move(data) : std::string(readLength, '\0');
    DWORD bytes = 0;
    const BOOL ok = write ? WriteFile(port, mBuffer.data(), DWORD(mBuffer.size()), &bytes, &mOverlapped)
                          : ReadFile(port, mBuffer.data(), DWORD(mBuffer.size()), &bytes, &mOverlapped);
    if (ok || GetLastError() != ERROR_IO_PENDING) {
        mEndedAtMs = NowMs();
    }
}

Transfer::~Transfer()
{
    if (!Done()) {
        Cancel();
    }
    Wait();
    CloseHandle(mOverlapped.hEvent);
}

bool Transfer::Done() const
{
    return WaitForSingleObject(mOverlapped.hEvent, 0) == WAIT_OBJECT_0 || mEndedAtMs != 0;
}

NTSTATUS Transfer::Wait()
{
    DWORD bytes = 0;
    if (mEndedAtMs == 0) {
        (void)GetOverlappedResult(mPort, &mOverlapped, &bytes, TRUE);
        mEndedAtMs = NowMs();
    }
    return Status();
}

bool Transfer::Cancel()
{
    return CancelIoEx(mPort, &mOverlapped);
}

void OpenPortTest::SetUp()
{
    PortTest::SetUp();
    if (mPlugInSetUp) {
        PlugAndOpen();
    }
}

void OpenPortTest::PlugAndOpen(const std::vector<Preset>& presets)
{
    const usbsim::PluggedDevice plugged = Plug("ZS000001", presets);
    ASSERT_EQ(plugged.arrival, host::Arrival::Started);
    const std::u16string path = host::DevicePath(FunctionDevice(plugged.pdo)->mPort->PortName());
    mHandle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                          nullptr);
    ASSERT_NE(mHandle, INVALID_HANDLE_VALUE) << GetLastError();
}

void OpenPortTest::TearDown()
{
    if (mHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(mHandle);
    }
    PortTest::TearDown();
}

std::unique_ptr<Transfer> OpenPortTest::StartRead(size_t length)
{
    return std::make_unique<Transfer>(mHandle, false, std::string(), length);
}

std::unique_ptr<Transfer> OpenPortTest::StartWrite(std::string data)
{
    return std::make_unique<Transfer>(mHandle, true, std::move(data), 0);
}

bool OpenPortTest::Control(DWORD code, const void* input, DWORD inputBytes, void* output, DWORD outputBytes)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    BOOL ok =
        DeviceIoControl(mHandle, code, const_cast<void*>(input), inputBytes, output, outputBytes, &bytes, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(mHandle, &overlapped, &bytes, TRUE);
    }
    CloseHandle(overlapped.hEvent);
    return ok;
}

void OpenPortTest::SetTimeouts(ULONG ri, ULONG rm, ULONG rc, ULONG wm, ULONG wc)
{
    SERIAL_TIMEOUTS timeouts = {ri, rm, rc, wm, wc};
    ASSERT_TRUE(Control(IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts));
}

std::string OpenPortTest::Identify()
{
    SetTimeouts(0xFFFFFFFF, 0xFFFFFFFF, 5000);
    auto write = StartWrite("*IDN?\n");
    if (write->Wait() != STATUS_SUCCESS) {
        return {};
    }
    auto read = StartRead(100);
    read->Wait();
    return read->Data();
}

}  // namespace porttest
