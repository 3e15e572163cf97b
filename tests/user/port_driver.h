// A small function driver of the tests (not the product): one named,
// exclusive, buffered-I/O device object per device, attached above the host
// bus's PDO (a two-deep stack). At start it names itself as a COM port (a
// \DosDevices link, a SERIALCOMM value) and enables a COM-port interface;
// at removal it takes them back. Reads wait for data the test feeds, and a
// few device controls echo, pend or complete with a chosen status. Cleanup
// ends the file's waiting requests with STATUS_CANCELLED, as a serial
// driver's cleanup does.
#pragma once

#include "host/host.h"
#include "host/win32.h"

#include <gtest/gtest.h>

#include <atomic>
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
constexpr ULONG IOCTL_ZORV_DIRECT = CTL_CODE(FILE_DEVICE_SERIAL_PORT, kFunction + 3, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// Needs a handle opened for writing.
constexpr ULONG IOCTL_ZORV_WRITE_ACCESS =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, kFunction + 4, METHOD_BUFFERED, FILE_WRITE_ACCESS);

struct StatusRequest {
    ULONG status;
    ULONG information;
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

    KSPIN_LOCK lock = 0;      // guards waiting, readable and written
    LIST_ENTRY waiting;       // reads and IOCTL_ZORV_PEND requests, oldest first
    std::vector<uint8_t> readable;
    std::vector<uint8_t> written;

    std::atomic<int> creates{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> closes{0};
    std::atomic<int> waitingCount{0};
    KEVENT closed;  // set at each close

    // Data for reads: completes waiting reads first, the rest stays readable.
    void Feed(const std::vector<uint8_t>& data);
};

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
