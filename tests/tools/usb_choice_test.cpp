// --usb's value: the lsusb forms it takes and the one-line refusal of others.
#include "tools/command_line.h"
#include "tools/usb_choice.h"

#include <gtest/gtest.h>

namespace {

TEST(UsbChoice, FormsAndRefusals)
{
    const struct {
        const char* text;
        bool ok;
        std::optional<uint16_t> vendor, product;
        std::optional<std::string> serial;
        std::optional<uint8_t> bus, address;
    } cases[] = {
        {"", true, {}, {}, {}, {}, {}},
        {"5a56:0488", true, 0x5A56, 0x0488, {}, {}, {}},
        {"5A56:0488:ZS000001", true, 0x5A56, 0x0488, "ZS000001", {}, {}},
        {"5a56:0488:a:b", true, 0x5A56, 0x0488, "a:b", {}, {}},
        {"001:002", true, {}, {}, {}, 1, 2},
        {"3:127", true, {}, {}, {}, 3, 127},
        {"5a56:488", false, {}, {}, {}, {}, {}},    // three hex digits: neither form
        {"0001:0002x", false, {}, {}, {}, {}, {}},  // not hex
        {"5a56:0488:", false, {}, {}, {}, {}, {}},  // an empty serial number
        {"0:1", false, {}, {}, {}, {}, {}},         // no bus 0
        {"1:128", false, {}, {}, {}, {}, {}},       // seven-bit addresses
        {"1:2:3", false, {}, {}, {}, {}, {}},
        {"MEAS:VOLT?", false, {}, {}, {}, {}, {}},
        {"-1:2", false, {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        usbreal::DeviceFilter filter;
        std::string error;
        ASSERT_EQ(tools::ParseUsbChoice(c.text, &filter, &error), c.ok) << error;
        if (!c.ok) {
            EXPECT_EQ(error.rfind("--usb takes VID:PID", 0), 0u) << error;
            continue;
        }
        EXPECT_EQ(filter.vendorId, c.vendor);
        EXPECT_EQ(filter.productId, c.product);
        EXPECT_EQ(filter.serialNumber, c.serial);
        EXPECT_EQ(filter.busNumber, c.bus);
        EXPECT_EQ(filter.deviceAddress, c.address);
    }
}

// The value is optional: the next argument is taken only when it is a
// choice, so that a terminal's instrument command stays an operand.
TEST(UsbChoice, OptionalValueLeavesOperands)
{
    const std::vector<tools::OptionSpec> specs = {tools::UsbOptionSpec()};
    const struct {
        std::vector<std::string> args;
        std::string value;
        std::vector<std::string> operands;
    } cases[] = {
        {{"--usb"}, "", {}},
        {{"--usb", "*IDN?"}, "", {"*IDN?"}},
        {{"--usb", "MEAS:VOLT?"}, "", {"MEAS:VOLT?"}},
        {{"--usb", "5a56:0488", "*IDN?"}, "5a56:0488", {"*IDN?"}},
        {{"--usb=1:2"}, "1:2", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        tools::ParsedArgs parsed;
        std::string error;
        ASSERT_TRUE(tools::ParseArgs(c.args, specs, &parsed, &error)) << error;
        EXPECT_TRUE(parsed.Has("--usb"));
        EXPECT_EQ(parsed.Value("--usb"), c.value);
        EXPECT_EQ(parsed.operands, c.operands);
    }
    tools::ParsedArgs parsed;
    std::string error;
    EXPECT_FALSE(tools::ParseArgs({"--usb="}, specs, &parsed, &error));
}

}  // namespace
