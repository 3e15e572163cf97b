// The TMC link driven without its port: a small demonstration function
// driver above the simulated instrument's PDO, and a TmcLink bound to its
// device with a listener standing in for the port. The link's tests, the
// USB layer's tests (the driver alone) and the benchmarks drive it through
// this; the simulation and the tools never reach the link.
//
//   testsupport::LinkDemo demo;                // bus, instrument plugged, link bound
//   demo.Open();                          // the port's open: Start, then the streams
//   std::string id = demo.Query("*IDN?\n");
//
// Every wait goes through the host's dispatcher, so the same code runs on
// the virtual clock (tests) and the real one (the tool). Construct and drive
// it at PASSIVE_LEVEL on a host thread.
#pragma once

#include "frame/lower_device_link.h"
#include "host/core/host.h"
#include "tmc/tmc_link.h"
#include "usbsim/demo_instrument.h"
#include "usbsim/tmc_device.h"
#include "usbsim/usbsim.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// ---------------------------------------------------------------- the demonstration driver
// What the driver does with the IRP_MJ_DEVICE_CONTROL requests its devices
// receive; without one they succeed with nothing returned.
using DemoDeviceControl = std::function<NTSTATUS(PIRP)>;

// Loads the demonstration driver under a service name for hardware or
// compatible IDs. Each device it adds sits above its PDO and only passes
// requests down; create, cleanup and close succeed.
NTSTATUS LoadDemoDriver(std::u16string_view serviceName, const std::vector<std::u16string>& ids, PDRIVER_OBJECT* driver,
                        DemoDeviceControl deviceControl = {});
// The demonstration driver's device above the PDO, and the link to the stack
// below it; null when the device on the PDO is not the demonstration driver's.
PDEVICE_OBJECT DemoFunctionDevice(PDEVICE_OBJECT pdo);
LowerDeviceLink* DemoLowerLink(PDEVICE_OBJECT functionDevice);

// ---------------------------------------------------------------- the link
// Stands in for the port: counts the reports, which arrive under linkLock,
// and sets an event for whoever waits for the next one.
class DemoListener final : public LinkListener {
public:
    DemoListener() { KeInitializeEvent(&reported, SynchronizationEvent, FALSE); }
    ULONG InterfaceVersion() override { return kLinkInterfaceVersion; }
    void DataReceived(const UCHAR* data, ULONG length) override
    {
        dataReports++;
        bytesReported += length;
        KeSetEvent(&reported, IO_NO_INCREMENT, FALSE);
    }
    void LineStateChanged(ULONG) override { KeSetEvent(&reported, IO_NO_INCREMENT, FALSE); }
    void TransmitDone() override
    {
        transmitDone++;
        KeSetEvent(&reported, IO_NO_INCREMENT, FALSE);
    }
    PWCHAR QueryPortName(PWCHAR, ULONG) override { return nullptr; }
    void DeviceFault(ULONG serialError) override
    {
        faults |= serialError;
        faultReports++;
        KeSetEvent(&reported, IO_NO_INCREMENT, FALSE);
    }

    std::atomic<int> dataReports{0};
    std::atomic<uint64_t> bytesReported{0};
    std::atomic<int> transmitDone{0};
    std::atomic<ULONG> faults{0};  // SERIAL_ERROR_* reported
    std::atomic<int> faultReports{0};
    KEVENT reported;  // a report came since the last wait for one
};

inline constexpr int64_t kDemoWaitLimitMs = 10000;

class LinkDemo {
public:
    // Loads the demonstration driver, runs beforePlug (hardware-key values,
    // an imported settings file), plugs the instrument and binds the link.
    // Ready() tells whether all of it worked.
    explicit LinkDemo(usbsim::TmcDeviceConfig config = {}, const std::function<void()>& beforePlug = {},
                      const usbsim::PlugOptions& plug = {});
    // Stops the link if running, unplugs, unloads the demonstration driver.
    ~LinkDemo();
    LinkDemo(const LinkDemo&) = delete;
    LinkDemo& operator=(const LinkDemo&) = delete;

    bool Ready() const { return link != nullptr; }

    // The port's open: Start, then the streams.
    NTSTATUS StartLink();
    NTSTATUS Open();
    void StopLink(bool unconfigure = false);

    // Stages text the way the port's transmit pump does, one byte per
    // hand-over, waiting for each complete command to leave before the next
    // byte. False when the link would not take a byte within the limit.
    bool Send(std::string_view text, int64_t limitMs = kDemoWaitLimitMs);
    // Consumes held answer bytes until done(received) holds; false after limitMs.
    bool Receive(std::string* received, const std::function<bool(const std::string&)>& done,
                 int64_t limitMs = kDemoWaitLimitMs);
    // A query and its one-line answer; empty when none came.
    std::string Query(std::string_view text);
    // A query answered by an IEEE 488.2 definite-length block and its line
    // end; false when no complete block came within the limit.
    bool QueryBlock(std::string_view text, std::string* answer, int64_t limitMs = kDemoWaitLimitMs);
    // Waits on the host's clock until done() holds; false after limitMs.
    static bool WaitFor(const std::function<bool()>& done, int64_t limitMs = kDemoWaitLimitMs);
    // The same for a condition that a report of the link (data received,
    // transmit done, line state) makes true: looks again at each report
    // instead of each tick; false after limitMs.
    bool WaitForReport(const std::function<bool()>& done, int64_t limitMs = kDemoWaitLimitMs);

    std::unique_ptr<usbsim::UsbBus> bus;
    std::shared_ptr<usbsim::TmcDevice> device;
    usbsim::PluggedDevice plugged;
    DemoListener listener;
    TmcLink* link = nullptr;
    PDEVICE_OBJECT functionDevice = nullptr;
    LowerDeviceLink* lowerLink = nullptr;
    bool started = false;

private:
    PDRIVER_OBJECT mDriver = nullptr;
};

}  // namespace testsupport
