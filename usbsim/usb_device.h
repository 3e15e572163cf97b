// The interface between the simulated bus and a simulated USB device, at the
// level of what travels on the wire: descriptors and requests on the default
// control pipe, packets on the other endpoints, an endpoint's halt state,
// attach and detach. The bus turns request blocks into these calls and does
// the packetising of IN transfers; any device implementation plugs in here.
//
// Time is the bus's: every call that can make something happen later takes
// the bus's "now" in milliseconds, NextEventMs says when the device next wants
// Service to be called, and nothing happens between calls.
//
// Thread safety: an implementation serialises its own calls (the bus calls in
// from completion contexts, DPCs and worker threads). Listener callbacks are
// made from inside the call that caused them, after the device has released
// its own lock, so the listener may call back into the device; they arrive
// on whichever thread made that call, possibly on several at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace usbsim {

using Milliseconds = uint64_t;

// USB 2.0 9.3: the eight bytes of a SETUP packet.
#pragma pack(push, 1)
struct SetupPacket {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};
#pragma pack(pop)
static_assert(sizeof(SetupPacket) == 8);
static_assert(offsetof(SetupPacket, bRequest) == 1);
static_assert(offsetof(SetupPacket, wValue) == 2);
static_assert(offsetof(SetupPacket, wIndex) == 4);
static_assert(offsetof(SetupPacket, wLength) == 6);

// bmRequestType fields (USB 2.0 table 9-2).
inline constexpr uint8_t kRequestDirectionIn = 0x80;
inline constexpr uint8_t kRequestTypeMask = 0x60;
inline constexpr uint8_t kRequestTypeStandard = 0x00;
inline constexpr uint8_t kRequestTypeClass = 0x20;
inline constexpr uint8_t kRequestTypeVendor = 0x40;
inline constexpr uint8_t kRecipientMask = 0x1F;
inline constexpr uint8_t kRecipientDevice = 0;
inline constexpr uint8_t kRecipientInterface = 1;
inline constexpr uint8_t kRecipientEndpoint = 2;

// Standard requests (USB 2.0 table 9-4).
enum StandardRequest : uint8_t {
    kGetStatus = 0,
    kClearFeature = 1,
    kSetFeature = 3,
    kSetAddress = 5,
    kGetDescriptor = 6,
    kSetDescriptor = 7,
    kGetConfiguration = 8,
    kSetConfiguration = 9,
    kGetInterface = 10,
    kSetInterface = 11,
};
inline constexpr uint16_t kFeatureEndpointHalt = 0;

inline constexpr uint8_t kEndpointDirectionIn = 0x80;
inline constexpr bool IsInEndpoint(uint8_t address)
{
    return (address & kEndpointDirectionIn) != 0;
}

enum class Speed : uint8_t { Full, High };

enum class ControlStatus : uint8_t {
    Ack,         // the status stage completes; data holds the IN data stage
    Stall,       // the device answered with STALL (request error)
    NoResponse,  // the device never answers; the transfer stays pending until cancelled
    Gone,        // the device is not attached
};

struct ControlReply {
    ControlStatus status = ControlStatus::Ack;
    std::vector<uint8_t> data;  // IN data stage, never longer than wLength
    uint32_t delayMs = 0;       // the answer is on the wire this long after the request
};

enum class PacketStatus : uint8_t {
    Data,   // one packet, zero-length included
    Nak,    // nothing to send yet; ask again later (the device says when through the listener)
    Stall,  // the endpoint is halted
    Gone,
};

// One IN packet: a view of at most the endpoint's wMaxPacketSize bytes
// (empty = zero-length packet) over a buffer that owner keeps alive, so
// that a device hands out the packets of an answer without copying them.
struct InPacket {
    InPacket() = default;
    // A packet of its own bytes (none for Nak, Stall and Gone).
    InPacket(PacketStatus status, std::vector<uint8_t> bytes);
    // A packet of length bytes at offset in a shared buffer.
    InPacket(std::shared_ptr<const std::vector<uint8_t>> buffer, size_t offset, size_t length)
        : status(PacketStatus::Data), data(buffer->data() + offset, length), owner(std::move(buffer))
    {}

    PacketStatus status = PacketStatus::Nak;
    std::span<const uint8_t> data;
    std::shared_ptr<const std::vector<uint8_t>> owner;
};

inline InPacket::InPacket(PacketStatus status, std::vector<uint8_t> bytes) : status(status)
{
    if (!bytes.empty()) {
        owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        data = std::span<const uint8_t>(owner->data(), owner->size());
    }
}

enum class OutStatus : uint8_t { Ack, Stall, Gone };

// What a device reports to the bus between the bus's calls.
class DeviceListener {
public:
    virtual ~DeviceListener() = default;
    // An IN endpoint that answered Nak may have a packet now.
    virtual void InReady(uint8_t endpointAddress) = 0;
    // The device removed itself from the bus (a simulated unplug).
    virtual void Detached() = 0;
};

class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    virtual Speed DeviceSpeed() const = 0;
    virtual void SetListener(DeviceListener* listener) = 0;

    // Attach powers the device up in the default state (address 0, not
    // configured, no endpoint halted); Detach removes it, after which every
    // call answers Gone until the next Attach.
    virtual void Attach(Milliseconds now) = 0;
    virtual void Detach() = 0;
    virtual bool Attached() const = 0;

    // A control transfer on the default pipe. outData is the OUT data stage
    // (empty for IN requests).
    virtual ControlReply Control(const SetupPacket& setup, std::span<const uint8_t> outData, Milliseconds now) = 0;

    // One complete OUT transfer on a bulk or interrupt OUT endpoint.
    virtual OutStatus DataOut(uint8_t endpointAddress, std::span<const uint8_t> transfer, Milliseconds now) = 0;

    // The next packet of an IN endpoint. A transfer on the bus ends on a
    // short or zero-length packet, or when the host's buffer is full.
    virtual InPacket DataIn(uint8_t endpointAddress, Milliseconds now) = 0;

    virtual bool EndpointHalted(uint8_t endpointAddress) const = 0;

    // Time-driven work (delayed answers, a timed unplug) due at or before now.
    virtual void Service(Milliseconds now) = 0;
    virtual std::optional<Milliseconds> NextEventMs() const = 0;
};

}  // namespace usbsim
