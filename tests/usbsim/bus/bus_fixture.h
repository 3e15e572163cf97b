// The stage of the bus tests: the simulated bus with the instrument plugged
// in, and above its PDO a function driver of the test's own that records
// every PnP request it receives (with the status it carried on arrival and
// the one the bus driver below gave back) and gives tests the device's
// LowerDeviceLink. UrbCall sends one request block to the PDO the way a
// driver does, and records how it came back.
#pragma once

#include "frame/lower_device_link.h"
#include "host/core/host.h"
#include "usbsim/tmc_device.h"
#include "usbsim/tmc_wire.h"
#include "usbsim/usbsim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bustest {

// The hardware ID the test driver is installed for: the instrument's default.
inline constexpr char16_t kInstrumentHardwareId[] = u"USB\\VID_5A56&PID_0488";

struct PnpSeen {
    std::string what;  // "AddDevice" or "PnP"
    UCHAR minor = 0;
    NTSTATUS carried = 0;  // IoStatus.Status as the request arrived
    NTSTATUS lower = 0;    // what the lower drivers completed it with (forwarded requests)
    PDEVICE_OBJECT pdo = nullptr;
    bool operator==(const PnpSeen&) const = default;
};
void PrintTo(const PnpSeen& seen, std::ostream* os);

// The test driver's record, shared by every device it serves.
struct DriverLog {
    std::mutex mutex;
    std::vector<PnpSeen> seen;
    std::vector<DEVICE_CAPABILITIES> capabilities;  // as the stack below answered
    std::vector<LowerDeviceLink*> links;            // of the devices alive, in AddDevice order
};
DriverLog& Log();

class BusTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs an instrument and expects it started with the test driver above.
    usbsim::PluggedDevice PlugInstrument(const usbsim::TmcDeviceConfig& config = {},
                                         const usbsim::PlugOptions& options = {});
    // The link of the most recently added device.
    LowerDeviceLink* Link();
    // The device object above the PDO (the test driver's).
    PDEVICE_OBJECT FunctionDeviceObject();
    // Waits on the virtual clock until done holds; false after limitMs.
    bool WaitFor(const std::function<bool()>& done, LONGLONG limitMs = 10000);
    static void SleepMs(LONGLONG ms);

    std::unique_ptr<usbsim::UsbBus> bus;
    std::shared_ptr<usbsim::TmcDevice> instrument;
    usbsim::PluggedDevice plugged;

private:
    PDRIVER_OBJECT mDriver = nullptr;
};

inline constexpr UCHAR kBulkOut = usbsim::kTmcBulkOut;
inline constexpr UCHAR kBulkIn = usbsim::kTmcBulkIn;
inline constexpr UCHAR kInterruptIn = usbsim::kTmcInterruptIn;
inline constexpr ULONG kReadSize = 1024;

struct Pipes {
    USBD_PIPE_HANDLE bulkOut = nullptr;
    USBD_PIPE_HANDLE bulkIn = nullptr;
    USBD_PIPE_HANDLE interruptIn = nullptr;
};

// The instrument plugged in and its configuration selected; requests go
// straight to its PDO.
class ConfiguredBusTest : public BusTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A command and, for a query, the request for its answer (at most
    // kReadSize bytes with the header).
    void Send(std::string_view text, bool query = true);
    // One bulk-IN transfer of capacity bytes, expected to end with the status.
    std::vector<uint8_t> Read(ULONG capacity, NTSTATUS expected = STATUS_SUCCESS);
    // The answer bytes of a DEV_DEP_MSG_IN transfer.
    static std::string Payload(const std::vector<uint8_t>& transfer);

    usbsim::PlugOptions options;
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<uint8_t> configuration;
    PURB select = nullptr;
    Pipes pipes;
    uint8_t tag = 0;
};

// One request block sent down to a PDO as a driver sends it: a packet of
// the target's stack size, IRP_MJ_INTERNAL_DEVICE_CONTROL with
// IOCTL_INTERNAL_USB_SUBMIT_URB, a completion routine that records the IRQL
// and whether it ran inside IofCallDriver.
class UrbCall {
public:
    UrbCall(PDEVICE_OBJECT target, URB* urb);
    ~UrbCall();  // waits for completion, frees the packet
    UrbCall(const UrbCall&) = delete;
    UrbCall& operator=(const UrbCall&) = delete;

    NTSTATUS Send();
    bool Done() const { return mDone; }
    NTSTATUS Wait();  // the packet's IoStatus.Status
    BOOLEAN Cancel() { return IoCancelIrp(mIrp); }

    NTSTATUS returned = STATUS_PENDING;
    KIRQL completionIrql = PASSIVE_LEVEL;
    bool completedInsideCall = false;
    uint64_t completionSequence = 0;  // from one counter for every UrbCall: the order of completions

private:
    static IO_COMPLETION_ROUTINE Completed;
    PDEVICE_OBJECT mTarget;
    PIRP mIrp;
    KEVENT mEvent;
    std::atomic<bool> mDone{false};
    std::atomic<bool> mInCall{false};
    void* mCaller = nullptr;
    bool mSent = false;
};

// Sends a URB and waits for it; returns the packet's status.
NTSTATUS SubmitAndWait(PDEVICE_OBJECT target, URB* urb);

// A select-configuration request for every alternate-0 interface of the
// device's descriptor set (freed with ExFreePool); the set must outlive it.
PURB SelectRequestFor(std::vector<uint8_t>& configuration);

// Request blocks the tests build often.
URB TransferUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, bool in, PMDL mdl = nullptr);
URB PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe);
URB DescriptorUrb(UCHAR type, void* buffer, ULONG length);
URB ClassUrb(USHORT function, UCHAR request, USHORT value, USHORT index, void* buffer, ULONG length, bool in);

// A USBTMC bulk-OUT message (header, payload, alignment).
std::vector<uint8_t> DevDepMsgOut(uint8_t tag, std::string_view text);
std::vector<uint8_t> RequestDevDepMsgIn(uint8_t tag, uint32_t maximum);

}  // namespace bustest
