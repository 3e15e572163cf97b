/*
 * Cuts queued transfers into packets, oldest first, and tracks how much of each has gone out. A
 * Sent shares ownership of the transfer's buffer, so the view stays valid after TakePacket has
 * removed the transfer from the queue.
 */
#include "usbsim/bulk_in_queue.h"

#include <algorithm>

namespace usbsim {

namespace {
constexpr uint32_t kHeaderBytes = 12;
}

// Leaves out the header and caps at payloadBytes to exclude alignment: with 5 payload bytes, 20
// bytes sent count as 5.
uint32_t BulkInQueue::Transfer::PayloadSent() const
{
    return bytesSent > kHeaderBytes ? std::min(bytesSent - kHeaderBytes, payloadBytes) : 0;
}

void BulkInQueue::Queue(uint8_t bTag, std::vector<uint8_t> transfer, uint32_t payloadBytes)
{
    transfers.push_back({bTag, std::make_shared<const std::vector<uint8_t>>(std::move(transfer)), payloadBytes});
}

// The packets are the transfer's bytes in wMaxPacketSize pieces, then a
// zero-length packet when the last piece was full (or there were none).
std::optional<BulkInQueue::Sent> BulkInQueue::TakePacket()
{
    if (transfers.empty())
        return std::nullopt;
    Transfer& front = transfers.front();
    const size_t size = front.bytes->size();
    const bool first = !front.started;
    front.started = true;
    const size_t offset = front.bytesSent;
    const size_t length = std::min<size_t>(maxPacketSize, size - offset);
    front.bytesSent += static_cast<uint32_t>(length);
    // With 64-byte packets, a 64-byte transfer gives a full packet, then an empty one at offset 64
    // that is last.
    const bool last = length < maxPacketSize;
    Sent sent{front.bytes, offset, length, front.bTag, first, last, front.PayloadSent()};
    if (last)
        transfers.pop_front();
    return sent;
}

uint32_t BulkInQueue::PayloadSent(uint8_t bTag) const
{
    // A fully sent transfer has left the queue, so its tag yields 0; Holds tells the cases apart.
    for (const Transfer& transfer : transfers)
        if (transfer.bTag == bTag)
            return transfer.PayloadSent();
    return 0;
}

bool BulkInQueue::Holds(uint8_t bTag) const
{
    return std::any_of(transfers.begin(), transfers.end(), [bTag](const Transfer& t) { return t.bTag == bTag; });
}

}  // namespace usbsim
