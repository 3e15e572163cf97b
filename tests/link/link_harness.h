// A TMC link bound to a device of a small function driver above the
// simulated instrument's PDO, with a listener that keeps what the link
// reports: what the lead's tools and the link's tests and benchmark drive.
// Everything runs on the host's virtual clock.
#pragma once

#include "tests/link/sim_bus.h"
#include "host/host.h"
#include "tmc/tmc_link.h"
#include "usbsim/tmc_device.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace linktest {

// Stands in for the port: counts the reports, which arrive under linkLock.
class TestListener : public LinkListener {
public:
    ULONG InterfaceVersion() override { return kLinkInterfaceVersion; }
    void DataReceived(const UCHAR* data, ULONG length) override
    {
        dataReports++;
        bytesReported += length;
    }
    void LineStateChanged(ULONG) override {}
    void TransmitDone() override { transmitDone++; }
    PWCHAR QueryPortName(PWCHAR, ULONG) override { return nullptr; }

    std::atomic<int> dataReports{0};
    std::atomic<uint64_t> bytesReported{0};
    std::atomic<int> transmitDone{0};
};

inline constexpr char16_t kInstrumentInstance[] = u"USB\\VID_5A56&PID_0488\\ZS000001";

class LinkHarness {
public:
    // Loads the function driver (once per process) and plugs the instrument;
    // preset is called before the arrival (hardware-key values).
    explicit LinkHarness(usbsim::TmcDeviceConfig config = {}, const std::function<void()>& preset = {});
    ~LinkHarness();  // stops the link if running, unplugs, unloads

    // The port's open: Start, then the streams.
    NTSTATUS StartLink();
    NTSTATUS Open();
    void StopLink(bool unconfigure = false);

    // Stages text the way the port's transmit pump does, one byte per
    // hand-over, waiting for each complete command to leave before the next
    // byte. False when the link would not take a byte within the limit.
    bool Send(const std::string& text, int64_t limitMs = 10000);
    // Consumes held answer bytes until done(received) holds; false after limitMs.
    bool Receive(std::string* received, const std::function<bool(const std::string&)>& done, int64_t limitMs = 10000);
    // A query and its one-line answer.
    std::string Query(const std::string& text);
    // Waits on the virtual clock until done() holds; false after limitMs.
    static bool WaitFor(const std::function<bool()>& done, int64_t limitMs = 10000);

    std::shared_ptr<usbsim::TmcDevice> device;
    std::shared_ptr<SimBus> bus;
    TestListener listener;
    TmcLink* link = nullptr;
    PDEVICE_OBJECT functionDevice = nullptr;
    LowerDeviceLink* lowerLink = nullptr;
    bool started = false;

private:
    PDEVICE_OBJECT mPdo = nullptr;
};

}  // namespace linktest

namespace linktest {

// A bulk-OUT message of the trace, taken apart.
struct OutMessage {
    uint8_t msgId = 0;
    uint8_t tag = 0;
    uint8_t tagInverse = 0;
    uint32_t transferSize = 0;
    bool eom = false;
    size_t length = 0;  // of the whole transfer
    std::string payload;
    NTSTATUS status = STATUS_PENDING;
};
std::vector<OutMessage> OutMessages(const std::vector<UrbTrace>& trace);
// The class requests of the trace with their bRequest, in order.
std::vector<UrbTrace> ClassRequests(const std::vector<UrbTrace>& trace, uint8_t request);
size_t CountFunction(const std::vector<UrbTrace>& trace, USHORT function, uint8_t endpoint);

}  // namespace linktest
