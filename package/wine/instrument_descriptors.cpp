// Prints the simulated instrument's answers to the standard GET_DESCRIPTOR
// requests as JSON, so that the USB emulator of the Wine check presents
// exactly the device the tests use: the device descriptor, the full
// configuration set and the string descriptors it names.
//
//   zorv_descriptors > descriptors.json
#include "usbsim/tmc_device.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Descriptor(usbsim::TmcDevice& device, uint8_t type, uint8_t index, uint16_t language = 0)
{
    // The largest answer a host may ask for; the device returns what it has.
    constexpr uint16_t kLargestRequestBytes = 0xFFFF;
    const usbsim::SetupPacket setup{usbsim::kRequestDirectionIn, usbsim::kGetDescriptor,
                                    static_cast<uint16_t>(type << 8 | index), language, kLargestRequestBytes};
    const usbsim::ControlReply reply = device.Control(setup, {}, 0);
    return reply.status == usbsim::ControlStatus::Ack ? reply.data : std::vector<uint8_t>{};
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char pair[3];
    for (uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

}  // namespace

int main()
{
    usbsim::TmcDevice device{usbsim::TmcDeviceConfig{}};
    device.Attach(0);
    const std::vector<uint8_t> deviceDescriptor = Descriptor(device, usbsim::kDeviceDescriptor, 0);
    const std::vector<uint8_t> configuration = Descriptor(device, usbsim::kConfigurationDescriptor, 0);
    if (deviceDescriptor.size() != sizeof(usbsim::DeviceDescriptor) || configuration.empty()) {
        std::fprintf(stderr, "the simulated instrument gave no device or configuration descriptor\n");
        return 1;
    }
    constexpr uint16_t kUsEnglish = 0x0409;
    std::printf("{\n  \"speed\": \"%s\",\n  \"device\": \"%s\",\n  \"configuration\": \"%s\",\n  \"strings\": {\n",
                device.DeviceSpeed() == usbsim::Speed::High ? "high" : "full", Hex(deviceDescriptor).c_str(),
                Hex(configuration).c_str());
    std::printf("    \"0\": \"%s\"", Hex(Descriptor(device, usbsim::kStringDescriptor, 0)).c_str());
    for (uint8_t index : {usbsim::kManufacturerString, usbsim::kProductString, usbsim::kSerialNumberString}) {
        std::printf(",\n    \"%u\": \"%s\"", index,
                    Hex(Descriptor(device, usbsim::kStringDescriptor, index, kUsEnglish)).c_str());
    }
    std::printf("\n  }\n}\n");
    return 0;
}
