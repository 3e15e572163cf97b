// A small function driver of the tests (not the product): one named,
// exclusive, buffered-I/O device object per device, attached above the host
// bus's PDO (a two-deep stack). At start it names itself as a COM port (a
// \DosDevices link, a SERIALCOMM value) and enables a COM-port interface;
// at removal it takes them back. Reads wait for data the test feeds, and a
// few device controls echo, pend or complete with a chosen status. It keeps
// the settings of the IOCTL_SERIAL_* requests as a serial port does
// (port_serial.cpp) and records every request it receives. Cleanup ends the
// file's waiting requests with STATUS_CANCELLED, as a serial driver's
// cleanup does.
#pragma once

#include "host/core/host.h"
#include "host/user/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usertest {

constexpr ULONG kFunction = 0x800;
// Output = input; Information = the input length.
constexpr ULONG IOCTL_ZORV_ECHO = CTL_CODE(FILE_DEVICE_SERIAL_PORT, kFunction, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input: a ULONG status and a ULONG Information; completes with both, the
// output filled with 0xAB up to its length.
constexpr ULONG IOCTL_ZORV_STATUS = CTL_CODE(FILE_DEVICE_SERIAL_PORT, kFunction + 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Waits, cancellable, until cleanup or cancellation.
constexpr ULONG IOCTL_ZORV_PEND = CTL_CODE(FILE_DEVICE_SERIAL_PORT, kFunction + 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Output = input, through an MDL.
constexpr ULONG IOCTL_ZORV_DIRECT =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, kFunction + 3, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// Needs a handle opened for writing.
constexpr ULONG IOCTL_ZORV_WRITE_ACCESS =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, kFunction + 4, METHOD_BUFFERED, FILE_WRITE_ACCESS);

struct StatusRequest {
    ULONG status;
    ULONG information;
};

// A request as it reached the driver.
struct Received {
    UCHAR major = 0;
    ULONG code = 0;              // device controls
    std::vector<uint8_t> input;  // control input, write data
    ULONG outputLength = 0;      // control output, read length
};

// What a serial port keeps between requests; guarded by the port's lock.
struct SerialState {
    SERIAL_BAUD_RATE baud{9600};
    SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
    SERIAL_CHARS chars{0x1A, 0, 0, 0, 0x11, 0x13};
    SERIAL_HANDFLOW handflow{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 1024, 1024};
    SERIAL_TIMEOUTS timeouts{};
    SERIAL_QUEUE_SIZE queue{4096, 4096};
    ULONG lines = 0;  // SERIAL_DTR_STATE, SERIAL_RTS_STATE
    bool breakOn = false;
    ULONG modemStatus = SERIAL_MSR_CTS | SERIAL_MSR_DSR;
    ULONG errors = 0;       // SERIAL_ERROR_*, cleared when reported
    ULONG holdReasons = 0;  // SERIAL_TX_WAITING_*
    ULONG waitMask = 0;
    ULONG events = 0;  // raised while no wait was pending, in the mask
    // A device control that fails with failStatus instead of its action (0: none).
    ULONG failCode = 0;
    NTSTATUS failStatus = STATUS_SUCCESS;
};

// The device extension.
struct PortDevice {
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string deviceName;
    std::u16string portName;
    UNICODE_STRING interfaceName{};
    bool registered = false;

    KSPIN_LOCK lock = 0;  // guards waiting, readable, written, serial and received
    LIST_ENTRY waiting;   // reads, IOCTL_ZORV_PEND and IOCTL_SERIAL_WAIT_ON_MASK requests, oldest first
    std::vector<uint8_t> readable;
    std::vector<uint8_t> written;
    SerialState serial;
    std::vector<Received> received;

    std::atomic<int> creates{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> closes{0};
    std::atomic<int> waitingCount{0};
    KEVENT closed;  // set at each close

    // Data for reads: completes waiting reads first, the rest stays readable;
    // raises SERIAL_EV_RXCHAR.
    void Feed(const std::vector<uint8_t>& data);
    // Raises wait-mask events: completes the waiting IOCTL_SERIAL_WAIT_ON_MASK
    // with those in the mask, or keeps them for the next wait.
    void Raise(ULONG events);
    // The requests received since the last call, oldest first.
    std::vector<Received> TakeReceived();
    // Reads or changes the serial state under the lock.
    template <class Body>
    void WithSerial(Body body)
    {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        body(serial);
        KeReleaseSpinLock(&lock, irql);
    }
};

// The waiting-request helpers port_serial.cpp shares with the rest of the driver.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
NTSTATUS Wait(PortDevice* port, PIRP irp);
// Wait's work with the port's lock held: false when the request was already
// cancelled (the caller completes it with STATUS_CANCELLED after the lock).
bool PendLocked(PortDevice* port, PIRP irp);
// The oldest waiting request that match accepts, no longer cancellable; null
// when none. The port's lock is held.
PIRP TakeWaiting(PortDevice* port, const std::function<bool(PIRP irp)>& match);
bool IsRead(PIRP irp);
// IOCTL_SERIAL_* requests (any other code gets STATUS_INVALID_DEVICE_REQUEST).
NTSTATUS SerialControl(PortDevice* port, PIRP irp);

NTSTATUS PortDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

inline constexpr char16_t kHardwareId[] = u"ZORV\\USERPORT";
inline constexpr char16_t kPortName[] = u"COM9";

// Loads the driver and plugs one device; TearDown unplugs it and unloads with
// the host's leak check, and asks that no user handle was left open.
class PortTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A device (instance ZORV\USERPORT\<serial>) named as COM port portName.
    PDEVICE_OBJECT Plug(std::u16string serial, std::u16string portName);
    void Unplug(PDEVICE_OBJECT pdo);
    PortDevice* Port(PDEVICE_OBJECT pdo);

    HANDLE Open(DWORD flags = 0, std::u16string_view path = u"\\\\.\\COM9");

    PDRIVER_OBJECT mDriver = nullptr;
    PDEVICE_OBJECT mPdo = nullptr;
    PortDevice* mPort = nullptr;
    std::vector<PDEVICE_OBJECT> mPlugged;
};

// Waits virtual time on the calling host thread.
void SleepMs(int milliseconds);

}  // namespace usertest
