// A minimal host for the simulated instrument: it plays the bus's part
// (control requests, whole OUT transfers, IN transfers gathered from packets
// until a short packet or a full buffer) so that tests see what a driver
// would see on the wire.
#pragma once

#include "usbsim/tmc_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace usbsim::test {

// Notifications may come from any thread that calls into the device.
class RecordingListener : public DeviceListener {
public:
    void InReady(uint8_t endpoint) override
    {
        std::lock_guard guard(mutex);
        ready.push_back(endpoint);
    }
    void Detached() override
    {
        std::lock_guard guard(mutex);
        ++detached;
    }
    // Guards the two fields below against notifications from several threads. Tests read them
    // without the lock, so they must do so only while no other thread is calling into the device.
    std::mutex mutex;
    std::vector<uint8_t> ready;
    int detached = 0;
};

struct InTransfer {
    PacketStatus status = PacketStatus::Nak;  // Data when the transfer ended on the wire
    std::vector<uint8_t> bytes;
    std::vector<size_t> packets;  // length of each packet, zero-length ones included
};

struct Answer {
    tmc::BulkHeader header{};
    // The bytes the header claims, cut to what really arrived and without the alignment padding.
    std::vector<uint8_t> payload;
    size_t length = 0;  // of the whole transfer
    bool Eom() const { return (header.bmTransferAttributes & tmc::kEom) != 0; }
};

// Fields of packed wire structs may be misaligned: assertions take them by value.
template <typename T>
T Copy(T value)
{
    return value;
}

inline std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Values of bmRequestType: direction, type and recipient combined, so a class request reading from
// the interface is 0xA1 and one reading from an endpoint 0xA2.
inline constexpr uint8_t kClassInterfaceIn = kRequestDirectionIn | kRequestTypeClass | kRecipientInterface;
inline constexpr uint8_t kClassEndpointIn = kRequestDirectionIn | kRequestTypeClass | kRecipientEndpoint;
inline constexpr uint8_t kStandardOut = 0;
inline constexpr uint8_t kStandardIn = kRequestDirectionIn;
inline constexpr uint8_t kStandardEndpointOut = kRecipientEndpoint;
// Together with the 12-byte header this makes 1024 bytes, exactly two high-speed bulk packets.
inline constexpr uint32_t kDefaultTransferSize = 1012;

class Host {
public:
    explicit Host(TmcDeviceConfig config = {}, bool configure = true) : device(std::move(config))
    {
        // The listener is set before Attach, so no notification from the attached device can be
        // missed.
        device.SetListener(&listener);
        device.Attach(now);
        if (configure) {
            // EXPECT is used because a fatal ASSERT cannot be used in a constructor. Tests that
            // need the unconfigured device pass configure = false.
            EXPECT_EQ(Control(kStandardOut, kSetConfiguration, 1, 0, 0).status, ControlStatus::Ack);
        }
    }

    ControlReply Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
    {
        return device.Control(SetupPacket{type, request, value, index, length}, {}, now);
    }

    uint8_t NextTag()
    {
        // Tags run from 1 to 255 and then start over: 255 + 1 wraps to 0, which is not a valid
        // USBTMC tag and is replaced by 1.
        lastTag = static_cast<uint8_t>(lastTag + 1);
        if (lastTag == 0)
            lastTag = 1;
        return lastTag;
    }

    static std::vector<uint8_t> Message(uint8_t msgId, uint8_t tag, uint32_t transferSize, uint8_t attributes,
                                        const std::string& payload = {})
    {
        // The third byte is the bitwise inverse of the tag, 0xFE for tag 1. The cast is needed
        // because ~ yields an int, which brace initialization would refuse to narrow.
        tmc::BulkHeader header{msgId, tag, static_cast<uint8_t>(~tag), 0, transferSize, attributes, 0, 0};
        // The payload is padded with zeros to a multiple of four: the 6 bytes of "*OPC?\n" take 8,
        // for a transfer of 20 bytes. transferSize still says 6, so the padding is not part of the
        // message.
        std::vector<uint8_t> bytes(tmc::kHeaderSize + (payload.size() + 3) / 4 * 4, 0);
        std::memcpy(bytes.data(), &header, sizeof header);
        std::memcpy(bytes.data() + tmc::kHeaderSize, payload.data(), payload.size());
        return bytes;
    }

    OutStatus Out(const std::vector<uint8_t>& transfer)
    {
        return device.DataOut(device.BulkOutEndpoint(), transfer, now);
    }

    OutStatus Send(const std::string& text, bool eom = true)
    {
        return Out(
            Message(tmc::kDevDepMsgOut, NextTag(), static_cast<uint32_t>(text.size()), eom ? tmc::kEom : 0, text));
    }

    // transferSize is the most payload the device may return for this request, not the size of
    // anything sent here.
    OutStatus Request(uint32_t transferSize = kDefaultTransferSize)
    {
        return Out(Message(tmc::kRequestDevDepMsgIn, NextTag(), transferSize, 0));
    }

    // One IN transfer into a buffer of bufferSize bytes.
    InTransfer Read(uint8_t endpoint, size_t bufferSize)
    {
        InTransfer transfer;
        // The size is tested between packets and packets are appended whole, so a buffer that is
        // not a multiple of the packet size can be exceeded: 1000 with 512-byte packets may yield
        // 1024 bytes.
        while (transfer.bytes.size() < bufferSize) {
            InPacket packet = device.DataIn(endpoint, now);
            if (packet.status != PacketStatus::Data) {
                // A NAK after some packets only means that no more data is there now, so the
                // status stays Data. A stall or a vanished device replaces it even then, and the
                // bytes gathered so far are kept.
                if (transfer.packets.empty() || packet.status != PacketStatus::Nak)
                    transfer.status = packet.status;
                return transfer;
            }
            transfer.status = PacketStatus::Data;
            transfer.packets.push_back(packet.data.size());
            transfer.bytes.insert(transfer.bytes.end(), packet.data.begin(), packet.data.end());
            // A packet below the maximum size, a zero-length one included, ends the transfer.
            if (packet.data.size() < MaxPacket(endpoint))
                break;
        }
        return transfer;
    }

    Answer ReadAnswer(size_t bufferSize = kDefaultTransferSize + tmc::kHeaderSize)
    {
        InTransfer transfer = Read(device.BulkInEndpoint(), bufferSize);
        EXPECT_EQ(transfer.status, PacketStatus::Data);
        Answer answer;
        answer.length = transfer.bytes.size();
        if (answer.length >= tmc::kHeaderSize) {
            std::memcpy(&answer.header, transfer.bytes.data(), sizeof answer.header);
            // The header may claim more than arrived, as the corrupted answers do, so the smaller
            // value wins. For "1\n" that is min(2, 16 - 12) = 2, which also leaves out the
            // padding.
            size_t payload = std::min<size_t>(answer.header.TransferSize, answer.length - tmc::kHeaderSize);
            answer.payload.assign(transfer.bytes.begin() + tmc::kHeaderSize,
                                  transfer.bytes.begin() + tmc::kHeaderSize + payload);
        }
        return answer;
    }

    // Sends a program message and reads its whole response, part by part.
    std::string Query(const std::string& text, uint32_t transferSize = kDefaultTransferSize)
    {
        EXPECT_EQ(Send(text), OutStatus::Ack);
        std::string response;
        for (int part = 0; part < 10000; ++part) {
            EXPECT_EQ(Request(transferSize), OutStatus::Ack);
            // The extra packet of room lets Read go past a transfer that ends on a packet
            // boundary, such as 12 + 1012 = 1024, and take a closing zero-length packet instead of
            // leaving it for the next read.
            Answer answer = ReadAnswer(transferSize + tmc::kHeaderSize + MaxPacket(device.BulkInEndpoint()));
            response += Text(answer.payload);
            // An answer without a full header leaves the header zeroed and EOM unset. Without the
            // length test a failed read would be repeated up to the limit of 10000 parts.
            if (answer.Eom() || answer.length < tmc::kHeaderSize)
                break;
        }
        return response;
    }

    // Any endpoint other than interrupt IN is treated as bulk, and the size depends on the
    // device's speed.
    size_t MaxPacket(uint8_t endpoint) const
    {
        if (endpoint == device.InterruptInEndpoint())
            return InterruptPacketSize(device.DeviceSpeed());
        return BulkPacketSize(device.DeviceSpeed());
    }

    // Declared before the device, which is given its address, so it is constructed first and
    // destroyed last.
    RecordingListener listener;
    TmcDevice device;
    // The clock handed to the device with each call. It moves only when a test sets it, so delays
    // are tested without waiting.
    Milliseconds now = 0;
    uint8_t lastTag = 0;
};

}  // namespace usbsim::test
