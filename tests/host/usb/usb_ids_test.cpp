// What the host's USB stack reads from descriptors alone: the node a hub
// reports, the split of a composite device into functions, each function's
// node and the configuration set its driver is shown.
#include "host/usb/usb_ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using host::usb::UsbFunction;
using ::testing::ElementsAre;

using Bytes = std::vector<uint8_t>;

Bytes Interface(uint8_t number, uint8_t alternate, uint8_t cls, uint8_t sub, uint8_t protocol, uint8_t endpoints = 0)
{
    return {9, 4, number, alternate, endpoints, cls, sub, protocol, 0};
}

Bytes Endpoint(uint8_t address)
{
    return {7, 5, address, 2, 0, 2, 0};
}

Bytes Association(uint8_t first, uint8_t count, uint8_t cls, uint8_t sub, uint8_t protocol)
{
    return {8, 0x0B, first, count, cls, sub, protocol, 0};
}

// A configuration set of the pieces, with wTotalLength and bNumInterfaces.
Bytes Set(std::initializer_list<Bytes> pieces, uint8_t interfaces)
{
    Bytes set = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
    for (const Bytes& piece : pieces) {
        set.insert(set.end(), piece.begin(), piece.end());
    }
    set[2] = uint8_t(set.size());
    set[3] = uint8_t(set.size() >> 8);
    return set;
}

const Bytes kVendorThenTmc = Set({Interface(0, 0, 0xFF, 0, 0, 1), Endpoint(0x81), Interface(1, 0, 0xFE, 3, 1, 2),
                                  Endpoint(0x02), Endpoint(0x83)},
                                 2);

host::usb::EnumeratedDevice Device(uint8_t deviceClass, std::u16string serial, Bytes configuration,
                                   uint8_t configurations = 1)
{
    host::usb::EnumeratedDevice device;
    device.device.idVendor = 0x1AB;
    device.device.idProduct = 0xC0DE;
    device.device.bcdDevice = 0x0210;
    device.device.bDeviceClass = deviceClass;
    if (deviceClass == 0xEF) {
        device.device.bDeviceSubClass = 2;
        device.device.bDeviceProtocol = 1;
    }
    device.device.bNumConfigurations = configurations;
    device.serialNumber = std::move(serial);
    device.configuration = std::move(configuration);
    return device;
}

const std::vector<std::u16string> kTmcClass = {u"USB\\Class_FE&SubClass_03&Prot_01", u"USB\\Class_FE&SubClass_03",
                                               u"USB\\Class_FE"};
const Bytes kTmcOnly = Set({Interface(0, 0, 0xFE, 3, 1)}, 1);

TEST(HubReport, DescriptionTable)
{
    struct Case {
        const char* name;
        host::usb::EnumeratedDevice device;
        std::u16string instancePath;
        std::vector<std::u16string> compatibleIds;
    };
    const host::usb::HubLocation location{2, 5};
    const Case cases[] = {
        {"serial number", Device(0, u"SN-1", kTmcOnly), u"USB\\VID_01AB&PID_C0DE\\SN-1", kTmcClass},
        {"no serial number", Device(0, u"", kTmcOnly), u"USB\\VID_01AB&PID_C0DE\\6&00000002&0&5", kTmcClass},
        {"comma in the serial number", Device(0, u"A,B", kTmcOnly), u"USB\\VID_01AB&PID_C0DE\\6&00000002&0&5",
         kTmcClass},
        {"device class",
         Device(0xFF, u"X", kTmcOnly),
         u"USB\\VID_01AB&PID_C0DE\\X",
         {u"USB\\Class_FF&SubClass_00&Prot_00", u"USB\\Class_FF&SubClass_00", u"USB\\Class_FF"}},
        {"two interfaces: the parent's IDs only",
         Device(0, u"X", kVendorThenTmc),
         u"USB\\VID_01AB&PID_C0DE\\X",
         {u"USB\\DevClass_00&SubClass_00&Prot_00", u"USB\\DevClass_00&SubClass_00", u"USB\\DevClass_00",
          u"USB\\COMPOSITE"}},
        {"interface associations",
         Device(0xEF, u"X", kVendorThenTmc),
         u"USB\\VID_01AB&PID_C0DE\\X",
         {u"USB\\DevClass_EF&SubClass_02&Prot_01", u"USB\\DevClass_EF&SubClass_02", u"USB\\DevClass_EF",
          u"USB\\COMPOSITE"}},
        {"two interfaces of a device class: not split",
         Device(0xFF, u"X", kVendorThenTmc),
         u"USB\\VID_01AB&PID_C0DE\\X",
         {u"USB\\Class_FF&SubClass_00&Prot_00", u"USB\\Class_FF&SubClass_00", u"USB\\Class_FF"}},
        {"two interfaces, two configurations: not split", Device(0, u"X", kVendorThenTmc, 2),
         u"USB\\VID_01AB&PID_C0DE\\X",
         {u"USB\\Class_FF&SubClass_00&Prot_00", u"USB\\Class_FF&SubClass_00", u"USB\\Class_FF"}},
    };
    for (const Case& c : cases) {
        const host::DevNodeDescription description = host::usb::DescribeDevice(c.device, location);
        EXPECT_EQ(description.instancePath, c.instancePath) << c.name;
        EXPECT_EQ(description.compatibleIds, c.compatibleIds) << c.name;
        EXPECT_EQ(description.hardwareIds,
                  (std::vector<std::u16string>{u"USB\\VID_01AB&PID_C0DE&REV_0210", u"USB\\VID_01AB&PID_C0DE"}))
            << c.name;
        EXPECT_EQ(description.locationInformation, u"Port_#0005.Hub_#0002") << c.name;
    }
}

// The fields of a function that decide its node and its set.
struct Split {
    uint8_t first, count, cls, sub, protocol;
    bool association;
    bool operator==(const Split&) const = default;
};
void PrintTo(const Split& s, std::ostream* os)
{
    *os << "{" << int(s.first) << "+" << int(s.count) << " " << std::hex << int(s.cls) << "/" << int(s.sub) << "/"
        << int(s.protocol) << (s.association ? " IAD" : "") << "}";
}

std::vector<Split> Splits(const Bytes& set)
{
    std::vector<Split> splits;
    for (const UsbFunction& f : host::usb::SplitFunctions(set)) {
        splits.push_back({f.firstInterface, f.interfaceCount, f.functionClass, f.functionSubClass,
                          f.functionProtocol, f.association});
    }
    return splits;
}

TEST(CompositeSplit, FunctionsTable)
{
    struct Case {
        const char* name;
        Bytes set;
        std::vector<Split> functions;
    };
    const Case cases[] = {
        {"one function per interface", kVendorThenTmc, {{0, 1, 0xFF, 0, 0, false}, {1, 1, 0xFE, 3, 1, false}}},
        {"alternate settings belong to their interface",
         Set({Interface(0, 0, 0xFE, 3, 1), Interface(0, 1, 0xFF, 0, 0), Interface(1, 0, 8, 6, 0x50)}, 2),
         {{0, 1, 0xFE, 3, 1, false}, {1, 1, 8, 6, 0x50, false}}},
        {"an association takes its interfaces and its own class",
         Set({Association(0, 2, 2, 2, 1), Interface(0, 0, 2, 2, 1), Interface(1, 0, 0x0A, 0, 0),
              Interface(2, 0, 0xFE, 3, 1)},
             3),
         {{0, 2, 2, 2, 1, true}, {2, 1, 0xFE, 3, 1, false}}},
        {"an association after its first interface still takes it",
         Set({Interface(0, 0, 0xFE, 3, 1), Interface(1, 0, 2, 2, 1), Association(1, 2, 2, 2, 1),
              Interface(2, 0, 0x0A, 0, 0)},
             3),
         {{0, 1, 0xFE, 3, 1, false}, {1, 2, 2, 2, 1, true}}},
        {"an association of no interfaces is ignored",
         Set({Association(0, 0, 2, 2, 1), Interface(0, 0, 0xFE, 3, 1)}, 1),
         {{0, 1, 0xFE, 3, 1, false}}},
        {"a descriptor of length 0 ends the walk", Set({Interface(0, 0, 0xFE, 3, 1), {0, 4}}, 2),
         {{0, 1, 0xFE, 3, 1, false}}},
        {"a descriptor past the end ends the walk", Set({Interface(0, 0, 0xFE, 3, 1), {9, 4, 1, 0}}, 2),
         {{0, 1, 0xFE, 3, 1, false}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Splits(c.set), c.functions) << c.name;
    }
}

TEST(CompositeSplit, AFunctionSeesOnlyItsInterfacesWithTheDevicesNumbers)
{
    const Bytes set = Set({Association(0, 2, 2, 2, 1), Interface(0, 0, 2, 2, 1, 1), Endpoint(0x81),
                           Interface(1, 0, 0x0A, 0, 0, 2), Endpoint(0x82), Endpoint(0x03),
                           Interface(2, 0, 0xFE, 3, 1, 2), {5, 0x24, 1, 2, 3}, Endpoint(0x04), Endpoint(0x85),
                           Interface(2, 1, 0xFE, 3, 1, 0)},
                          3);
    const std::vector<UsbFunction> functions = host::usb::SplitFunctions(set);
    ASSERT_EQ(functions.size(), 2u);
    EXPECT_EQ(host::usb::FunctionConfiguration(set, functions[1]),
              Set({Interface(2, 0, 0xFE, 3, 1, 2), {5, 0x24, 1, 2, 3}, Endpoint(0x04), Endpoint(0x85),
                   Interface(2, 1, 0xFE, 3, 1, 0)},
                  1));
    EXPECT_EQ(host::usb::FunctionConfiguration(set, functions[0]),
              Set({Association(0, 2, 2, 2, 1), Interface(0, 0, 2, 2, 1, 1), Endpoint(0x81),
                   Interface(1, 0, 0x0A, 0, 0, 2), Endpoint(0x82), Endpoint(0x03)},
                  2));
}

TEST(CompositeSplit, AFunctionsNodeCarriesTheInterfaceNumberAndItsClassOnly)
{
    host::DevNodeDescription parent;
    parent.instancePath = u"USB\\VID_01AB&PID_C0DE\\X";
    parent.deviceDescription = u"Instrument";
    const host::usb::EnumeratedDevice device = Device(0, u"X", kVendorThenTmc);
    const std::vector<UsbFunction> functions = host::usb::SplitFunctions(kVendorThenTmc);
    const host::DevNodeDescription child = host::usb::DescribeFunction(parent, device.device, functions[1]);
    EXPECT_THAT(child.hardwareIds,
                ElementsAre(u"USB\\VID_01AB&PID_C0DE&REV_0210&MI_01", u"USB\\VID_01AB&PID_C0DE&MI_01"));
    EXPECT_EQ(child.compatibleIds, kTmcClass);
    EXPECT_TRUE(child.instancePath.starts_with(u"USB\\VID_01AB&PID_C0DE&MI_01\\7&"));
    EXPECT_TRUE(child.instancePath.ends_with(u"&0&0001"));
    EXPECT_EQ(child.deviceDescription, u"Instrument");
    EXPECT_EQ(child.address, 1u);

    // Stable for the parent's instance (the same node at every plug),
    // different for another parent's.
    EXPECT_EQ(host::usb::DescribeFunction(parent, device.device, functions[1]).instancePath, child.instancePath);
    host::DevNodeDescription other = parent;
    other.instancePath = u"USB\\VID_01AB&PID_C0DE\\Y";
    EXPECT_NE(host::usb::DescribeFunction(other, device.device, functions[1]).instancePath, child.instancePath);
}

}  // namespace
