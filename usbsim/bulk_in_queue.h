// The instrument's Bulk-IN FIFO: whole DEV_DEP_MSG_IN transfers, handed out
// one packet of the endpoint's wMaxPacketSize at a time as views over the
// transfer's one buffer.
// A transfer that fills a whole number of packets is followed by a
// zero-length packet so that the host's transfer ends there (USBTMC 1.0
// 3.3: the device ends a Bulk-IN transfer with a short packet).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace usbsim {

class BulkInQueue {
public:
    struct Sent {
        std::shared_ptr<const std::vector<uint8_t>> transfer;
        size_t offset;  // the packet: length bytes at offset in transfer
        size_t length;
        uint8_t bTag;
        bool firstOfTransfer;
        bool lastOfTransfer;
        uint32_t payloadSent;  // message bytes of this transfer sent so far, header and alignment not counted
    };

    explicit BulkInQueue(uint16_t maxPacketSize) : maxPacketSize(maxPacketSize) {}

    // payloadBytes: the message bytes after the header, alignment not counted.
    void Queue(uint8_t bTag, std::vector<uint8_t> transfer, uint32_t payloadBytes);
    std::optional<Sent> TakePacket();
    bool Empty() const { return transfers.empty(); }
    bool Holds(uint8_t bTag) const;
    uint32_t PayloadSent(uint8_t bTag) const;  // of the queued transfer with that tag
    void Clear() { transfers.clear(); }

private:
    struct Transfer {
        uint8_t bTag;
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        uint32_t payloadBytes;
        uint32_t bytesSent = 0;
        bool started = false;
        uint32_t PayloadSent() const;
    };

    uint16_t maxPacketSize;
    std::deque<Transfer> transfers;
};

}  // namespace usbsim
