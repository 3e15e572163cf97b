// The link's tests drive the link through the demonstration stage
// (tests/support/link_demo.h) on the virtual clock, and read what went over the
// wire from the simulated bus's URB trace, one record per request block.
#pragma once

#include "tests/support/link_demo.h"

#include <cstdint>
#include <string>
#include <vector>

namespace linktest {

using TestListener = testsupport::DemoListener;
inline constexpr const char16_t* kInstrumentInstance = usbsim::kDemoInstrumentInstance;

// One request block: its submission joined with its completion.
struct UrbRecord {
    USHORT function = 0;
    uint8_t endpoint = 0;              // transfers and pipe requests
    usbsim::SetupPacket setup{};       // class requests
    std::vector<uint8_t> data;         // OUT: as sent; IN: as received
    NTSTATUS status = STATUS_PENDING;  // packet status once completed
};

// Every harness starts from the registry as at boot and an empty event
// log: hardware-key values of an earlier one do not leak into it.
struct FreshHost {
    FreshHost()
    {
        host::ResetRegistry();
        host::ClearEventLog();
        usbsim::SetTraceDefaults({usbsim::TraceCapture::Full, {}});  // the tests read the wire
    }
};

class LinkHarness : private FreshHost, public testsupport::LinkDemo {
public:
    explicit LinkHarness(usbsim::TmcDeviceConfig config = {}, const std::function<void()>& beforePlug = {})
        : LinkDemo(std::move(config), beforePlug)
    {}

    // Request blocks submitted since the last ClearTrace, in submission order.
    std::vector<UrbRecord> Trace() const;
    void ClearTrace() { bus->Trace().Clear(); }
    // Bulk-OUT transfers counted from now; the n-th (1-based) fails as on
    // a device that stopped responding.
    void FailBulkOut(uint32_t nth);
    // IN transfers of an endpoint submitted and not completed yet.
    size_t OutstandingIn(uint8_t endpoint) const;
};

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
std::vector<OutMessage> OutMessages(const std::vector<UrbRecord>& trace);
// The class requests of the trace with their bRequest, in order.
std::vector<UrbRecord> ClassRequests(const std::vector<UrbRecord>& trace, uint8_t request);
size_t CountFunction(const std::vector<UrbRecord>& trace, USHORT function, uint8_t endpoint);

}  // namespace linktest
