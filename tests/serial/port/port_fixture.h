// The product's own driver on the kernel host, above the simulated
// instrument on the simulated USB bus: load it, plug instruments with values
// preset in their hardware keys, find its function devices and ports.
#pragma once

#include "frame/tmc_driver.h"
#include "frame/tmc_function_device.h"
#include "host/core/host.h"
#include "host/user/win32.h"
#include "serial/port_probe.h"
#include "serial/serial_port.h"
#include "usbsim/tmc_device.h"
#include "usbsim/usbsim.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace porttest {

inline constexpr char16_t kInstrumentId[] = u"USB\\VID_5A56&PID_0488";

std::u16string InstancePath(const std::string& serial);  // USB\VID_5A56&PID_0488\<serial>

// Values of an instrument's hardware key, in place before it arrives.
struct Preset {
    std::u16string name;
    std::optional<ULONG> number;
    std::u16string text;
};
Preset Number(std::u16string name, ULONG value);
Preset Text(std::u16string name, std::u16string value);

class PortTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Unplugs what is still plugged, unloads with the host's leak check.
    void TearDown() override;

    usbsim::PluggedDevice Plug(const std::string& serial = "ZS000001", const std::vector<Preset>& presets = {});
    void Unplug(const usbsim::PluggedDevice& plugged);

    // The product's function device above a PDO; null when there is none.
    TmcFunctionDevice* FunctionDevice(PDEVICE_OBJECT pdo) const;
    // Every port object in the driver's list, in list order.
    std::vector<SerialPort*> Ports() const;
    // A reference held the way an open handle holds one.
    void HoldPort(SerialPort* port);
    void ReleaseHeldPort(SerialPort* port);

    // Lets virtual time pass a millisecond at a time until done() holds.
    static void WaitUntil(const std::function<bool()>& done);

    std::vector<std::u16string> EventTexts() const;  // the insertion strings, in order
    // HARDWARE\DEVICEMAP\SERIALCOMM through the user API: value name -> data.
    std::vector<std::pair<std::u16string, std::u16string>> SerialCommMap() const;
    // Enabled interfaces of a class through the user API.
    std::vector<std::u16string> Interfaces(const GUID& classGuid) const;

    PDRIVER_OBJECT mDriver = nullptr;
    std::unique_ptr<usbsim::UsbBus> mBus;
    std::vector<usbsim::PluggedDevice> mPlugged;
    std::vector<std::shared_ptr<usbsim::TmcDevice>> mDevices;
};

// A read or write in flight through the Win32-style API (overlapped).
class Transfer {
public:
    Transfer(HANDLE port, bool write, std::string data, size_t readLength);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool Done() const;
    // Waits; the request's status and bytes (the read's data in Data()).
    NTSTATUS Wait();
    bool Cancel();  // CancelIoEx of this transfer
    ULONG_PTR Bytes() const { return mOverlapped.InternalHigh; }
    std::string Data() const { return mBuffer.substr(0, Bytes()); }
    NTSTATUS Status() const { return static_cast<NTSTATUS>(mOverlapped.Internal); }
    uint64_t EndedAtMs() const { return mEndedAtMs; }

private:
    HANDLE mPort;
    OVERLAPPED mOverlapped = {};
    std::string mBuffer;
    uint64_t mEndedAtMs = 0;
};

uint64_t NowMs();  // the host's clock in milliseconds

// One instrument plugged and its COM port open (overlapped) through the
// SERIALCOMM name, as an application opens it.
class OpenPortTest : public PortTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Plugs with presets and opens; called by SetUp without presets unless
    // a test calls it itself first (mPlugInSetUp false).
    void PlugAndOpen(const std::vector<Preset>& presets = {});

    std::unique_ptr<Transfer> StartRead(size_t length);
    std::unique_ptr<Transfer> StartWrite(std::string data);
    bool Control(DWORD code, const void* input, DWORD inputBytes, void* output = nullptr, DWORD outputBytes = 0);
    void SetTimeouts(ULONG ri, ULONG rm, ULONG rc, ULONG wm = 0, ULONG wc = 0);
    // An identification query and its answer through the open handle, with
    // time-outs that return at the first bytes; "" when the write fails.
    std::string Identify();
    SerialPort* Port() const { return FunctionDevice(mPlugged.front().pdo)->mPort; }
    // The open handle's state of the first port (its settings, rings, queues, lines).
    OpenState& Opened() const { return *PortProbe::Open(Port()); }

    bool mPlugInSetUp = true;
    HANDLE mHandle = INVALID_HANDLE_VALUE;
};

}  // namespace porttest
