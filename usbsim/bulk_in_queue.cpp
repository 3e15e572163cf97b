#include "usbsim/bulk_in_queue.h"

#include <algorithm>

namespace usbsim {

std::vector<std::vector<uint8_t>> SplitIntoPackets(std::span<const uint8_t> transfer, uint16_t maxPacketSize)
{
    std::vector<std::vector<uint8_t>> packets;
    size_t offset = 0;
    while (offset < transfer.size()) {
        size_t length = std::min<size_t>(maxPacketSize, transfer.size() - offset);
        packets.emplace_back(transfer.begin() + offset, transfer.begin() + offset + length);
        offset += length;
    }
    if (transfer.size() % maxPacketSize == 0)
        packets.emplace_back();  // zero-length packet, also for an empty transfer
    return packets;
}

namespace {
constexpr uint32_t kHeaderBytes = 12;
}

uint32_t BulkInQueue::Transfer::PayloadSent() const
{
    return bytesSent > kHeaderBytes ? std::min(bytesSent - kHeaderBytes, payloadBytes) : 0;
}

void BulkInQueue::Queue(uint8_t bTag, std::span<const uint8_t> transfer, uint32_t payloadBytes)
{
    Transfer queued{bTag, {}, payloadBytes};
    for (auto& packet : SplitIntoPackets(transfer, maxPacketSize))
        queued.packets.push_back(std::move(packet));
    transfers.push_back(std::move(queued));
}

std::optional<BulkInQueue::Sent> BulkInQueue::TakePacket()
{
    if (transfers.empty())
        return std::nullopt;
    Transfer& front = transfers.front();
    const bool first = !front.started;
    front.started = true;
    front.bytesSent += static_cast<uint32_t>(front.packets.front().size());
    Sent sent{std::move(front.packets.front()), front.bTag, first, front.packets.size() == 1, front.PayloadSent()};
    front.packets.pop_front();
    if (front.packets.empty())
        transfers.pop_front();
    return sent;
}

uint32_t BulkInQueue::PayloadSent(uint8_t bTag) const
{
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
