// The bus's record of every URB: one event when a request block is
// submitted and one when it is completed, with what went over the wire
// (endpoint, transfer type, SETUP packet, data) and the two statuses. Tests
// assert on the events; WritePcap turns them into a capture that the usual
// USB capture readers open.
//
// A long run's memory stays flat: by default the trace keeps only the latest
// kRingRecords events, without their data, and reading events the ring has
// dropped stops with a violation rather than giving a partial trace. Tests
// that read the wire choose a full capture (every event with its data);
// StreamPcap writes every event with its data to a file as it happens.
//
// Thread safety: Record may be called from any host thread at any IRQL; the
// trace's mutex is a leaf (nothing else is taken while it is held).
#pragma once

#include "host/core/lean_lock.h"
#include "platform/wdk.h"
#include "usbsim/usb_device.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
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
    uint64_t id = 0;   // the same for a request's submission and its completion
    int64_t time = 0;  // host time, 100 ns units
    uint8_t deviceAddress = 0;
    USHORT function = 0;
    uint8_t endpoint = 0;  // with the direction bit; the default pipe is 0x80 for IN requests, 0 for OUT
    WireType type = WireType::None;
    uint8_t interval = 0;                         // interrupt endpoints
    ULONG flags = 0;                              // TransferFlags as submitted
    ULONG length = 0;                             // submitted: the buffer's length; completed: the bytes moved
    std::vector<uint8_t> data;                    // submitted: OUT data; completed: IN data
    std::optional<SetupPacket> setup;             // control transfers: the SETUP packet sent
    NTSTATUS irpStatus = STATUS_PENDING;          // completed events
    USBD_STATUS urbStatus = USBD_STATUS_PENDING;  // completed events
};

enum class TraceCapture : uint8_t {
    Ring,  // the latest kRingRecords events, headers and lengths only (the default)
    Full,  // every event with its data, without bound
};
// What the traces of buses made from now on start with: their capture, and
// a pcap file to stream to (none when empty).
struct TraceDefaults {
    TraceCapture capture = TraceCapture::Ring;
    std::string pcapPath;
};
void SetTraceDefaults(const TraceDefaults& defaults);
TraceDefaults GetTraceDefaults();

class UrbTrace {
public:
    static constexpr size_t kRingRecords = 4096;

    explicit UrbTrace(TraceCapture capture = GetTraceDefaults().capture) : mCapture(capture) {}
    ~UrbTrace();
    UrbTrace(const UrbTrace&) = delete;
    UrbTrace& operator=(const UrbTrace&) = delete;

    // Whether Record wants the events' data (the builder skips the copy).
    bool KeepsData() const;
    uint64_t NextId();
    // Any thread: the event's time is raised to the last one's, so that the
    // records stay in time order.
    void Record(UrbEvent event);
    // Every event since the last Clear; a violation when the ring dropped
    // some of them.
    std::vector<UrbEvent> Events() const;
    // The completed events of one URB function, in completion order.
    std::vector<UrbEvent> Completions(USHORT function) const;
    uint64_t Recorded() const;  // events since the last Clear
    void Clear();

    // Writes the wire events as a pcap file of usbmon records (bus number
    // as usbmon numbers buses). False when the file cannot be written.
    bool WritePcap(const std::string& path, uint16_t busNumber) const;
    // From now on every event goes to the file as it is recorded, with its
    // data. False when the file cannot be opened.
    bool StreamPcap(const std::string& path, uint16_t busNumber);
    // Closes the stream; false when a write failed (or none was open).
    bool EndStream();
    // The records in the stream's file: events off the wire write none.
    uint64_t Streamed() const;

private:
    std::vector<UrbEvent> EventsLocked(const void* caller) const;

    std::atomic<uint64_t> mNextId{1};  // without the lock: each request takes one
    mutable host::LeanLock mMutex;     // guards every field below
    TraceCapture mCapture;
    // In record order; a full ring is overwritten in place from mRingStart,
    // its oldest record, so that recording allocates nothing once it is full.
    std::vector<UrbEvent> mEvents;
    size_t mRingStart = 0;
    uint64_t mRecorded = 0;  // since the last Clear
    int64_t mLastTime = 0;
    std::FILE* mStream = nullptr;
    uint16_t mStreamBus = 0;
    bool mStreamFailed = false;
    uint64_t mStreamed = 0;  // records written to the stream
    std::vector<uint8_t> mStreamBuffer;
};

}  // namespace usbsim
