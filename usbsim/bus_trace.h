// The bus's record of every URB: one event when a request block is
// submitted and one when it is completed, with what went over the wire
// (endpoint, transfer type, SETUP packet, data) and the two statuses. Tests
// assert on the events; WritePcap turns them into a capture that the usual
// USB capture readers open.
//
// Thread safety: Record may be called from any host thread at any IRQL; the
// trace's mutex is a leaf (nothing else is taken while it is held).
#pragma once

#include "platform/wdk.h"
#include "usbsim/usb_device.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace usbsim {

enum class UrbStage : uint8_t { Submitted, Completed };

// Numbered as the Linux usbmon capture numbers them; None for requests that
// put nothing on the wire (abort pipe, malformed requests).
enum class WireType : uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3, None = 0xFF };

struct UrbEvent {
    UrbStage stage = UrbStage::Submitted;
    uint64_t id = 0;     // the same for a request's submission and its completion
    int64_t time = 0;    // host time, 100 ns units
    uint8_t deviceAddress = 0;
    USHORT function = 0;
    uint8_t endpoint = 0;  // with the direction bit; the default pipe is 0x80 for IN requests, 0 for OUT
    WireType type = WireType::None;
    uint8_t interval = 0;  // interrupt endpoints
    ULONG flags = 0;       // TransferFlags as submitted
    ULONG length = 0;      // submitted: the buffer's length; completed: the bytes moved
    std::vector<uint8_t> data;         // submitted: OUT data; completed: IN data
    std::optional<SetupPacket> setup;  // control transfers: the SETUP packet sent
    NTSTATUS irpStatus = STATUS_PENDING;          // completed events
    USBD_STATUS urbStatus = USBD_STATUS_PENDING;  // completed events
};

class UrbTrace {
public:
    uint64_t NextId();
    void Record(UrbEvent event);
    std::vector<UrbEvent> Events() const;
    // The completed events of one URB function, in completion order.
    std::vector<UrbEvent> Completions(USHORT function) const;
    void Clear();

    // Writes the wire events as a pcap file of usbmon records (bus number
    // as usbmon numbers buses). False when the file cannot be written.
    bool WritePcap(const std::string& path, uint16_t busNumber) const;

private:
    mutable std::mutex mMutex;  // guards both fields
    uint64_t mNextId = 1;
    std::vector<UrbEvent> mEvents;
};

}  // namespace usbsim
