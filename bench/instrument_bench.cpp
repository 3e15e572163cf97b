// The bare figures: the simulated instrument driven directly through its
// USB-device interface from one thread, as a host controller would, with no
// host, bus or driver around it. Each driver figure of link_bench.cpp has
// its bare counterpart here under the same name with "Bare" in front.
#include "usbsim/tmc_device.h"

#include "bench_support.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace usbsim;

class NoListener final : public DeviceListener {
public:
    void InReady(uint8_t) override {}
    void Detached() override {}
};

class BareHost {
public:
    BareHost() : device(TmcDeviceConfig{})
    {
        device.SetListener(&listener);
        device.Attach(0);
        device.Control(SetupPacket{0, kSetAddress, 1, 0, 0}, {}, 0);
        device.Control(SetupPacket{0, kSetConfiguration, 1, 0, 0}, {}, 0);
        packetSize = device.DeviceSpeed() == Speed::High ? 512 : 64;
    }

    void Message(uint8_t msgId, uint32_t transferSize, uint8_t attributes, const std::string& payload)
    {
        tag = uint8_t(tag == 255 ? 1 : tag + 1);
        const tmc::BulkHeader header{msgId, tag, uint8_t(~tag), 0, transferSize, attributes, 0, 0};
        out.assign(tmc::kHeaderSize + (payload.size() + 3) / 4 * 4, 0);
        std::memcpy(out.data(), &header, sizeof header);
        std::memcpy(out.data() + tmc::kHeaderSize, payload.data(), payload.size());
        device.DataOut(device.BulkOutEndpoint(), out, 0);
    }

    // Sends the command, then asks for answer parts of readBuffer bytes
    // until one ends the message; returns the payload bytes received.
    size_t Query(const std::string& command, uint32_t readBuffer)
    {
        Message(tmc::kDevDepMsgOut, uint32_t(command.size()), tmc::kEom, command);
        size_t payload = 0;
        for (;;) {
            Message(tmc::kRequestDevDepMsgIn, readBuffer - uint32_t(tmc::kHeaderSize), 0, {});
            size_t got = 0;
            tmc::BulkHeader header{};
            // One IN transfer: packets until a short one; the buffer has room
            // for the zero-length packet that ends a whole-packet part.
            for (;;) {
                InPacket packet = device.DataIn(device.BulkInEndpoint(), 0);
                if (packet.status != PacketStatus::Data) {
                    return payload;
                }
                if (got == 0 && packet.data.size() >= sizeof header) {
                    std::memcpy(&header, packet.data.data(), sizeof header);
                }
                got += packet.data.size();
                if (packet.data.size() < packetSize || got >= readBuffer + packetSize) {
                    break;
                }
            }
            payload += header.TransferSize;
            if ((header.bmTransferAttributes & tmc::kEom) != 0) {
                return payload;
            }
        }
    }

    NoListener listener;
    TmcDevice device;
    std::vector<uint8_t> out;
    uint8_t tag = 0;
    size_t packetSize = 64;
};

void BareShortQuery(benchmark::State& state)
{
    BareHost bare;
    for (auto _ : state) {
        if (bare.Query("*STB?\n", 1024) == 0) {
            state.SkipWithError("no answer");
            return;
        }
    }
}
BENCHMARK(BareShortQuery)->MeasureProcessCPUTime()->UseRealTime();

void BareBlockAnswer(benchmark::State& state)
{
    BareHost bare;
    const size_t blockBytes = size_t(state.range(0)) << 20;
    const std::string query = "DATA:BLOC? " + std::to_string(blockBytes) + "\n";
    const std::string digits = std::to_string(blockBytes);
    const size_t answerBytes = 2 + digits.size() + blockBytes + 1;  // "#<n><digits>", the block, the line end
    for (auto _ : state) {
        const size_t got = bare.Query(query, uint32_t(state.range(1)));
        if (got != answerBytes) {
            state.SkipWithError(("incomplete answer: " + std::to_string(got) + " bytes").c_str());
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * blockBytes));
}
BENCHMARK(BareBlockAnswer)
    ->ArgsProduct({{1, 10}, {1024, 4096, 128000}})
    ->ArgNames({"MiB", "readBuffer"})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
