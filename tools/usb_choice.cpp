#include "tools/usb_choice.h"

#include <cctype>
#include <cstdlib>
#include <utility>

namespace tools {

namespace {

constexpr size_t kIdDigits = 4;
constexpr size_t kMostLocationDigits = 3;
constexpr unsigned long kMostBus = 255;
constexpr unsigned long kMostAddress = 127;  // USB 2.0, 9.4.6: seven bits

bool AllOf(const std::string& text, int (*digit)(int))
{
    for (char c : text) {
        if (!digit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return !text.empty();
}

bool IsChoice(const std::string& next)
{
    usbreal::DeviceFilter unused;
    std::string error;
    return ParseUsbChoice(next, &unused, &error);
}

}  // namespace

OptionSpec UsbOptionSpec()
{
    return {kUsbOption, "[VID:PID[:SERIAL]|BUS:ADDR]", false,
            "a real USBTMC instrument instead of the simulated one: VID:PID (hex, as\n"
            "lsusb prints them), VID:PID:SERIAL, or BUS:ADDR (decimal, as in\n"
            "/dev/bus/usb/BUS/ADDR); alone, the first one (\"zorvport ports\" lists them)",
            IsChoice};
}

bool ParseUsbChoice(const std::string& text, usbreal::DeviceFilter* filter, std::string* error)
{
    *filter = {};
    if (text.empty()) {
        return true;
    }
    const size_t first = text.find(':');
    const size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
    const std::string a = text.substr(0, first);
    const std::string b = first == std::string::npos
                              ? ""
                              : text.substr(first + 1, second == std::string::npos ? second : second - first - 1);
    const std::string serial = second == std::string::npos ? "" : text.substr(second + 1);
    const bool ids = a.size() == kIdDigits && b.size() == kIdDigits && AllOf(a, isxdigit) && AllOf(b, isxdigit);
    if (ids && (second == std::string::npos || !serial.empty())) {
        filter->vendorId = static_cast<uint16_t>(std::strtoul(a.c_str(), nullptr, 16));
        filter->productId = static_cast<uint16_t>(std::strtoul(b.c_str(), nullptr, 16));
        if (!serial.empty()) {
            filter->serialNumber = serial;
        }
        return true;
    }
    if (second == std::string::npos && a.size() <= kMostLocationDigits && b.size() <= kMostLocationDigits &&
        AllOf(a, isdigit) && AllOf(b, isdigit)) {
        const unsigned long bus = std::strtoul(a.c_str(), nullptr, 10);
        const unsigned long address = std::strtoul(b.c_str(), nullptr, 10);
        if (bus >= 1 && bus <= kMostBus && address >= 1 && address <= kMostAddress) {
            filter->busNumber = static_cast<uint8_t>(bus);
            filter->deviceAddress = static_cast<uint8_t>(address);
            return true;
        }
    }
    *error = std::string(kUsbOption) +
             " takes VID:PID (four hex digits each, as lsusb prints them), VID:PID:SERIAL or BUS:ADDR (bus 1 to "
             "255, address 1 to 127, as in /dev/bus/usb/BUS/ADDR), not \"" +
             text + "\"";
    return false;
}

std::string SimulatedOnlyOption(const ParsedArgs& args)
{
    static const char kOwnIds[] = "a real instrument brings its own IDs, serial number and speed";
    static const char kHardwareKey[] =
        "not with --usb: a real instrument's hardware key is named only once it has arrived";
    static const std::pair<const char*, const char*> kSimulatedOnly[] = {
        {"--vid", kOwnIds},
        {"--pid", kOwnIds},
        {"--serial", kOwnIds},
        {"--speed", kOwnIds},
        {"--delay", "a real instrument answers when it is ready"},
        {"--instruments", "--usb serves every instrument its choice matches (--port picks one)"},
        {"--pcap", "the real bus writes no URB trace"},
        {"--settings", kHardwareKey},
        {"--set", kHardwareKey},
        {"--export", kHardwareKey},
        {"--export-format", kHardwareKey},
    };
    if (!args.Has(kUsbOption)) {
        return "";
    }
    for (const auto& [option, why] : kSimulatedOnly) {
        if (args.Has(option)) {
            return std::string(option) + " is for the simulated instrument: " + why;
        }
    }
    return "";
}

bool ChooseUsbInstrument(const std::string& choice, usbreal::DeviceFilter* filter, std::string* error)
{
    if (!ParseUsbChoice(choice, filter, error)) {
        return false;
    }
    std::string listError;
    const std::vector<usbreal::InstrumentInfo> found = usbreal::ListInstruments(&listError);
    if (!listError.empty()) {
        *error = listError;
        return false;
    }
    const std::string asked = choice.empty() ? "" : " matches " + std::string(kUsbOption) + " " + choice;
    for (const usbreal::InstrumentInfo& info : found) {
        // A device that cannot be opened shows no serial number: it is
        // matched without one, so that its owner learns why.
        usbreal::DeviceFilter readable = *filter;
        if (!info.openError.empty()) {
            readable.serialNumber.reset();
        }
        if (!usbreal::Matches(readable, info)) {
            continue;
        }
        if (!info.openError.empty()) {
            *error = info.openError;
            return false;
        }
        if (choice.empty()) {
            filter->busNumber = info.location.busNumber;
            filter->deviceAddress = info.location.deviceAddress;
        }
        return true;
    }
    *error = "no USBTMC instrument" + (asked.empty() ? std::string(" is plugged into this machine") : asked) +
             " (\"zorvport ports\" lists those it offers)";
    return false;
}

}  // namespace tools
