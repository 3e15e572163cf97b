// One run of the product's driver, as the proving tests use it: the driver
// loaded on a fresh host registry and event log, a simulated bus to plug
// instruments into, and at the end an unload that says what was left over
// (rules broken, request packets alive, anything the host still holds).
// Applications reach the port only through its SERIALCOMM name and the
// Win32-style API (usbsim::ComClient).
#pragma once

#include "host/core/host.h"
#include "host/user/win32.h"
#include "usbsim/com_client.h"
#include "usbsim/tmc_device.h"
#include "usbsim/usbsim.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace proof {

inline constexpr char kSerial[] = "ZS000001";
inline constexpr char kIdentity[] = "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n";

// A value of the instrument's hardware key, in place before it arrives.
struct Setting {
    std::u16string name;
    ULONG value;
};

class Rig {
public:
    Rig();
    ~Rig();  // finishes when the test has not
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Plugs a fresh instrument (the same serial number every time, so a
    // re-plug is the same device to the PnP manager).
    // faults: the instrument's misbehaviour, in place before it arrives.
    usbsim::PluggedDevice Plug(const std::vector<Setting>& settings = {}, const usbsim::PlugOptions& options = {},
                               const std::function<void(usbsim::Faults&)>& faults = {});
    void Unplug();  // the instrument plugged last; nothing when none is
    usbsim::PluggedDevice& Plugged() { return mPlugged.back(); }
    usbsim::TmcDevice& Device() { return *mDevices.back(); }
    usbsim::UsbBus& Bus() { return *mBus; }
    bool Gone() const;  // the instrument plugged last has left the bus

    // Unplugs what is plugged and unloads the driver: what was wrong, one
    // line each (rules broken while capturing, request packets still alive,
    // what the host held at unload).
    std::vector<std::string> Finish();

private:
    PDRIVER_OBJECT mDriver = nullptr;
    std::unique_ptr<usbsim::UsbBus> mBus;
    std::vector<usbsim::PluggedDevice> mPlugged;
    std::vector<std::shared_ptr<usbsim::TmcDevice>> mDevices;
};

uint64_t NowMs();           // the host's clock
void SleepMs(uint64_t ms);  // lets that much virtual time pass

// A read or write in flight on an overlapped handle.
class Pending {
public:
    Pending(HANDLE port, bool write, std::string bytes, size_t readLength);
    ~Pending();
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    bool Done() const;
    void Wait();
    void Cancel();  // CancelIoEx, as its owner cancels it
    bool write() const { return mWrite; }
    NTSTATUS Status() const { return static_cast<NTSTATUS>(mOverlapped.Internal); }
    ULONG_PTR Moved() const { return mFailedAtOnce ? 0 : mOverlapped.InternalHigh; }
    const std::string& Bytes() const { return mBuffer; }
    // What the application's buffer holds: a request that failed (cancelled
    // included) gets no bytes copied back, whatever it had moved.
    std::string Data() const { return (Status() < 0) ? std::string() : mBuffer.substr(0, Moved()); }

    bool cancelledByOwner = false;

private:
    HANDLE mPort;
    bool mWrite;
    bool mFailedAtOnce = false;
    OVERLAPPED mOverlapped = {};
    std::string mBuffer;
};

// DeviceIoControl of a fixed-size input on an overlapped handle.
bool ControlIn(HANDLE port, DWORD code, const void* input, DWORD inputBytes);
// The serial time-outs on an overlapped handle, as SetCommTimeouts sets them.
bool SetTimeouts(HANDLE port, const COMMTIMEOUTS& timeouts);

// The payload bytes of one direction as they went over the wire, from the
// bus's record starting at event `from`.
inline constexpr uint8_t kBulkIn = 0x82;
inline constexpr uint8_t kBulkOut = 0x01;
inline constexpr size_t kHeaderBytes = 12;  // of every USBTMC bulk message
struct WireBytes {
    std::string all;    // in the wire's order
    std::string after;  // those completed after the given time (100 ns units)
};
WireBytes AnswerBytes(const std::vector<usbsim::UrbEvent>& events, size_t from, int64_t afterTime = 0);
WireBytes CommandBytes(const std::vector<usbsim::UrbEvent>& events, size_t from, int64_t afterTime = 0);

// Opens the one COM name in the SERIALCOMM map (false when there is none).
bool OpenPort(usbsim::ComClient& client, DWORD flags = 0);
// Asks for the identity and reads lines until it comes (answers an earlier
// request left behind are skipped); false when it does not come.
bool Identifies(usbsim::ComClient& client);
// The host's event-log lines of the driver's error message, in order.
std::vector<std::u16string> ErrorLines();

}  // namespace proof
