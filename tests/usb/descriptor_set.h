// Builds configuration descriptor sets byte by byte for the tests, the way a
// device lays them out: a configuration header, then interfaces, endpoints
// and class-specific descriptors in order.
#pragma once

#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

class DescriptorSet {
public:
    explicit DescriptorSet(uint8_t numInterfaces) { bytes_ = {9, 2, 0, 0, numInterfaces, 1, 0, 0x80, 50}; }

    DescriptorSet& Interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls = 0xFE,
                             uint8_t subClass = 3, uint8_t protocol = 1)
    {
        return Raw({9, 4, number, alternate, numEndpoints, cls, subClass, protocol, 0});
    }

    DescriptorSet& Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval = 0)
    {
        return Raw({7, 5, address, attributes, uint8_t(maxPacket & 0xFF), uint8_t(maxPacket >> 8), interval});
    }

    DescriptorSet& BulkIn(uint8_t number, uint16_t maxPacket = 64) { return Endpoint(0x80 | number, 2, maxPacket); }
    DescriptorSet& BulkOut(uint8_t number, uint16_t maxPacket = 64) { return Endpoint(number, 2, maxPacket); }
    DescriptorSet& InterruptIn(uint8_t number, uint16_t maxPacket = 8, uint8_t interval = 10)
    {
        return Endpoint(0x80 | number, 3, maxPacket, interval);
    }

    // A class-specific or deliberately broken descriptor.
    DescriptorSet& Raw(std::initializer_list<uint8_t> descriptor)
    {
        bytes_.insert(bytes_.end(), descriptor);
        return *this;
    }

    // Pads the set with filler descriptors (class-specific, type 0x24) to
    // exactly total bytes.
    DescriptorSet& PadTo(size_t total)
    {
        while (bytes_.size() < total) {
            const size_t room = total - bytes_.size();
            size_t length = room < 255 ? room : 255;
            if (room - length == 1) {
                length -= 2;  // leave room for one more descriptor of at least 2 bytes
            }
            assert(length >= 2);
            bytes_.push_back(uint8_t(length));
            bytes_.push_back(0x24);
            bytes_.insert(bytes_.end(), length - 2, 0);
        }
        return *this;
    }

    // wTotalLength that disagrees with the bytes that follow.
    DescriptorSet& TotalLength(uint16_t total)
    {
        total_ = total;
        return *this;
    }

    std::vector<uint8_t> Build() const
    {
        std::vector<uint8_t> out = bytes_;
        const uint16_t total = total_ ? *total_ : uint16_t(out.size());
        out[2] = uint8_t(total & 0xFF);
        out[3] = uint8_t(total >> 8);
        return out;
    }

private:
    std::vector<uint8_t> bytes_;
    std::optional<uint16_t> total_;
};
