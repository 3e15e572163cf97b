// `--usb [VID:PID[:SERIAL]|BUS:ADDR]`: which real USB instrument a subcommand
// serves instead of the simulated one. Parsing and the check of the options
// that only the simulated instrument has are pure logic; choosing among the
// machine's instruments asks libusb.
#pragma once

#include "tools/command_line.h"
#include "usbreal/real_bus.h"

#include <string>
#include <vector>

namespace tools {

inline constexpr char kUsbOption[] = "--usb";

// The option as the terminal, the bridge and run take it.
OptionSpec UsbOptionSpec();

// VID:PID with four hexadecimal digits each, as lsusb prints them (5a56:0488),
// VID:PID:SERIAL, or BUS:ADDR in decimal with at most three digits each, as
// /dev/bus/usb/BUS/ADDR and lsusb's "Bus 001 Device 002" name them (1:2,
// 001:002); the digit counts keep the two forms apart. Empty: any
// instrument. False with *error (one line).
bool ParseUsbChoice(const std::string& text, usbreal::DeviceFilter* filter, std::string* error);

// With --usb among args: the first option given that only the simulated
// instrument takes, and why, as one line; empty when none is.
std::string SimulatedOnlyOption(const ParsedArgs& args);

// The instrument a choice names, among those libusb finds now: with no
// choice the first USBTMC instrument, narrowed to its bus and address so
// that the bus serves that one alone. False with *error when none matches
// or the one that matches may not be opened (its node and how to grant
// access).
bool ChooseUsbInstrument(const std::string& choice, usbreal::DeviceFilter* filter, std::string* error);

}  // namespace tools
