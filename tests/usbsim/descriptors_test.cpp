// The descriptor builder: every layout variant and malformed set, walked the
// way a host walks a configuration descriptor set (a position is usable
// while two bytes and bLength >= 2 bytes fit before the end).
#include "usbsim/descriptors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace usbsim {
namespace {

// The gtest macros take their arguments by reference, which must not be bound to a misaligned
// packed field. Passing the field through here by value gives them an aligned temporary.
template <typename T>
T Copy(T value)  // packed fields may be misaligned
{
    return value;
}

struct Walked {
    std::string types;     // bDescriptorType of each usable descriptor, blank-separated
    size_t stoppedAt = 0;  // offset of the first unusable position
};

Walked Walk(const std::vector<uint8_t>& bytes)
{
    Walked walked;
    size_t p = 0;
    // The order matters: two bytes must remain before bLength is read, and bLength must be at
    // least 2 before it is used as a step. A zero length would otherwise keep p in place forever.
    while (p != bytes.size() && p + 2 <= bytes.size() && bytes[p] >= 2 && p + bytes[p] <= bytes.size()) {
        if (!walked.types.empty())
            walked.types += ' ';
        walked.types += std::to_string(bytes[p + 1]);
        p += bytes[p];
    }
    walked.stoppedAt = p;
    return walked;
}

uint16_t TotalLength(const std::vector<uint8_t>& bytes)
{
    // Reads wTotalLength, little-endian at offset 2 of the configuration descriptor: 0x27 0x00
    // gives 39. The set must hold at least four bytes.
    return static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
}

struct Found {
    InterfaceDescriptor interface;
    std::vector<EndpointDescriptor> endpoints;
};

// Interfaces with their endpoints, complete descriptors only.
std::vector<Found> Interfaces(const std::vector<uint8_t>& bytes)
{
    std::vector<Found> found;
    // Steps under the same conditions as Walk, so both stop at the same position for a malformed
    // set.
    for (size_t p = 0; p + 2 <= bytes.size() && bytes[p] >= 2 && p + bytes[p] <= bytes.size(); p += bytes[p]) {
        // The loop has shown that bLength bytes are present; this test adds that they cover the
        // whole struct, so the memcpy stays inside the descriptor. A shorter one is stepped over
        // without being recorded.
        if (bytes[p + 1] == kInterfaceDescriptor && bytes[p] >= sizeof(InterfaceDescriptor)) {
            // Each interface descriptor opens a new entry and the endpoints after it go to the
            // latest one. Alternate settings of one interface therefore appear as separate
            // entries, and endpoints before the first complete interface are dropped.
            found.push_back({});
            std::memcpy(&found.back().interface, &bytes[p], sizeof(InterfaceDescriptor));
        } else if (bytes[p + 1] == kEndpointDescriptor && bytes[p] >= sizeof(EndpointDescriptor) && !found.empty()) {
            EndpointDescriptor endpoint;
            std::memcpy(&endpoint, &bytes[p], sizeof endpoint);
            found.back().endpoints.push_back(endpoint);
        }
    }
    return found;
}

struct LayoutCase {
    const char* name;
    DescriptorOptions options;
    // Decimal types as Walk writes them: 2 is the configuration, 4 an interface, 5 an endpoint,
    // and 36 and 37 are class-specific descriptors (0x24 and 0x25).
    const char* walk;  // descriptor types the walk reaches
    uint8_t numInterfaces;
};

// Lets a table row state only what differs from the default options. The parameter is a plain
// function pointer, so the lambdas passed in must not capture anything.
DescriptorOptions With(void (*edit)(DescriptorOptions&))
{
    DescriptorOptions options;
    edit(options);
    return options;
}

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, WalksToTheEndWithConsistentCounts)
{
    std::vector<uint8_t> bytes = BuildConfiguration(MakeConfiguration(GetParam().options));
    Walked walked = Walk(bytes);
    EXPECT_EQ(walked.types, GetParam().walk);
    EXPECT_EQ(walked.stoppedAt, bytes.size());
    EXPECT_EQ(TotalLength(bytes), bytes.size());
    // Byte 4 is bNumInterfaces, which counts interfaces and not alternate settings.
    EXPECT_EQ(bytes[4], GetParam().numInterfaces);
    // Class-specific descriptors between the endpoints are skipped by Interfaces, so they must not
    // be counted in bNumEndpoints either.
    for (const Found& found : Interfaces(bytes))
        EXPECT_EQ(found.interface.bNumEndpoints, found.endpoints.size());
}

INSTANTIATE_TEST_SUITE_P(
    Variants, LayoutTest,
    ::testing::Values(
        LayoutCase{"Default", {}, "2 4 5 5 5", 1},
        LayoutCase{"NoInterruptIn", With([](auto& o) { o.interruptIn = false; }), "2 4 5 5", 1},
        LayoutCase{"InterfaceBefore", With([](auto& o) { o.interfaceBefore = true; }), "2 4 5 4 5 5 5", 2},
        LayoutCase{"InterfaceAfter", With([](auto& o) { o.interfaceAfter = true; }), "2 4 5 5 5 4 5 5", 2},
        LayoutCase{"AlternateSetting", With([](auto& o) { o.alternateSetting = true; }), "2 4 5 5 5 4 5 5", 1},
        LayoutCase{"ClassSpecific", With([](auto& o) { o.classSpecificDescriptors = true; }), "2 4 36 5 37 5 37 5", 1},
        LayoutCase{"SecondBulkInSameInterface", With([](auto& o) { o.secondBulkIn = SecondBulkIn::SameInterface; }),
                   "2 4 5 5 5 5", 1},
        LayoutCase{"SecondBulkInEarlierInterface",
                   With([](auto& o) { o.secondBulkIn = SecondBulkIn::EarlierInterface; }), "2 4 5 4 5 5 5", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DescriptorLayoutTest, DefaultInstrumentPerSpeed)
{
    for (Speed speed : {Speed::Full, Speed::High}) {
        DescriptorOptions options;
        options.speed = speed;
        std::vector<Found> found = Interfaces(BuildConfiguration(MakeConfiguration(options)));
        ASSERT_EQ(found.size(), 1u);
        const InterfaceDescriptor& interface = found[0].interface;
        EXPECT_EQ(interface.bInterfaceClass, 0xFE);
        EXPECT_EQ(interface.bInterfaceSubClass, 3);
        EXPECT_EQ(interface.bInterfaceProtocol, 1);
        // The bulk packet size follows the speed: 512 bytes at high speed, 64 at full speed.
        const uint16_t bulk = speed == Speed::High ? 512 : 64;
        ASSERT_EQ(found[0].endpoints.size(), 3u);
        EXPECT_EQ(found[0].endpoints[0].bEndpointAddress, kTmcBulkOut);
        EXPECT_EQ(found[0].endpoints[0].bmAttributes, kBulk);
        EXPECT_EQ(Copy(found[0].endpoints[0].wMaxPacketSize), bulk);
        EXPECT_EQ(found[0].endpoints[1].bEndpointAddress, kTmcBulkIn);
        EXPECT_EQ(Copy(found[0].endpoints[1].wMaxPacketSize), bulk);
        EXPECT_EQ(found[0].endpoints[2].bEndpointAddress, kTmcInterruptIn);
        EXPECT_EQ(found[0].endpoints[2].bmAttributes, kInterrupt);
        // An interrupt notification is two bytes long, such as 0x81 0x60, and has to fit in one
        // packet.
        EXPECT_GE(Copy(found[0].endpoints[2].wMaxPacketSize), 2);
        EXPECT_NE(found[0].endpoints[2].bInterval, 0);
    }
}

TEST(DescriptorLayoutTest, VariantsKeepTheInstrumentEndpointsWhereAHostLooks)
{
    // Combines the variants to show that they do not disturb each other. The instrument becomes
    // interface 2 behind two vendor interfaces, and its subclass and protocol differ from the
    // default 3 and 1.
    DescriptorOptions options;
    options.interfaceBefore = true;
    options.secondBulkIn = SecondBulkIn::EarlierInterface;
    options.alternateSetting = true;
    options.interfaceAfter = true;
    options.tmcSubClass = 1;
    options.tmcProtocol = 0;
    ConfigurationLayout layout = MakeConfiguration(options);
    std::vector<Found> found = Interfaces(BuildConfiguration(layout));
    ASSERT_EQ(found.size(), 5u);
    // isochronous vendor interface, vendor interface with the earlier bulk IN,
    // the instrument (alternates 0 and 1), vendor interface after it
    EXPECT_EQ(found[0].endpoints[0].bmAttributes, kIsochronous);
    EXPECT_EQ(found[1].endpoints[0].bEndpointAddress, 0x84);
    EXPECT_EQ(found[2].interface.bInterfaceNumber, 2);
    EXPECT_EQ(found[2].interface.bAlternateSetting, 0);
    EXPECT_EQ(found[2].interface.bInterfaceSubClass, 1);
    EXPECT_EQ(found[2].interface.bInterfaceProtocol, 0);
    EXPECT_EQ(found[3].interface.bInterfaceNumber, 2);
    EXPECT_EQ(found[3].interface.bAlternateSetting, 1);
    // The alternate setting starts with another endpoint address, so a host that took its pipes
    // from alternate 1 by mistake would not get the instrument's bulk OUT.
    EXPECT_NE(found[3].endpoints[0].bEndpointAddress, kTmcBulkOut);
    EXPECT_EQ(found[4].interface.bInterfaceNumber, 3);
    // The lookup has to find the instrument although it is not the first interface and carries
    // subclass 1 and protocol 0.
    const InterfaceLayout* instrument = FindInstrumentInterface(layout);
    ASSERT_NE(instrument, nullptr);
    EXPECT_EQ(instrument->number, 2);
}

struct MalformedCase {
    const char* name;
    Malformation malformation;
    const char* walk;
    int totalLengthExcess;  // wTotalLength minus the bytes present
    uint8_t numInterfaces;
};

class MalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTest, WalkStopsOrCountsDisagreeAsBuilt)
{
    DescriptorOptions options;
    options.malformation = GetParam().malformation;
    std::vector<uint8_t> bytes = BuildConfiguration(MakeConfiguration(options));
    EXPECT_EQ(Walk(bytes).types, GetParam().walk);
    // Both sides are converted to int so that the difference is signed and a total below the real
    // size shows as a negative number.
    EXPECT_EQ(int(TotalLength(bytes)) - int(bytes.size()), GetParam().totalLengthExcess);
    EXPECT_EQ(bytes[4], GetParam().numInterfaces);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MalformedTest,
    ::testing::Values(MalformedCase{"ZeroLength", {MalformKind::ZeroLength, {}}, "2 4", 0, 1},
                      MalformedCase{"ZeroLengthOfInterface", {MalformKind::ZeroLength, 1}, "2", 0, 1},
                      MalformedCase{"LengthPastTotal", {MalformKind::LengthPastTotal, {}}, "2 4 5 5", 0, 1},
                      MalformedCase{"TotalLengthPastData", {MalformKind::TotalLengthPastData, {}}, "2 4 5 5 5", 16, 1},
                      // the short descriptors are still walked over: a host must check bLength
                      MalformedCase{"ShortInterface", {MalformKind::ShortInterface, {}}, "2 4 5 5 5", 0, 1},
                      MalformedCase{"ShortEndpoint", {MalformKind::ShortEndpoint, {}}, "2 4 5 5 5", 0, 1},
                      MalformedCase{"ExtraInterfaceCount", {MalformKind::ExtraInterfaceCount, {}}, "2 4 5 5 5", 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MalformedDescriptorTest, ShortDescriptorsAreTruncatedNotJustRelabelled)
{
    for (auto [kind, length] : {std::pair{MalformKind::ShortInterface, 5}, std::pair{MalformKind::ShortEndpoint, 4}}) {
        DescriptorOptions options;
        options.malformation = {kind, {}};
        std::vector<uint8_t> sound = BuildConfiguration(MakeConfiguration({}));
        std::vector<uint8_t> bytes = BuildConfiguration(MakeConfiguration(options));
        const size_t full =
            kind == MalformKind::ShortInterface ? sizeof(InterfaceDescriptor) : sizeof(EndpointDescriptor);
        EXPECT_EQ(sound.size() - bytes.size(), full - length);
        EXPECT_EQ(Interfaces(bytes).size(), kind == MalformKind::ShortInterface ? 0u : 1u);
    }
}

TEST(PaddedDescriptorTest, ReachesExactLengthAndWalksToTheEnd)
{
    for (uint16_t total : {uint16_t(4096), uint16_t(4097), uint16_t(300)}) {
        DescriptorOptions options;
        options.padTotalLength = total;
        std::vector<uint8_t> bytes = BuildConfiguration(MakeConfiguration(options));
        ASSERT_EQ(bytes.size(), total);
        EXPECT_EQ(TotalLength(bytes), total);
        Walked walked = Walk(bytes);
        // Stopping exactly at the total means that the padding itself consists of usable
        // descriptors, not of loose bytes.
        EXPECT_EQ(walked.stoppedAt, total);
        // The nine characters are the default set, so the padding comes after the instrument's
        // descriptors.
        EXPECT_EQ(walked.types.substr(0, 9), "2 4 5 5 5");
    }
}

TEST(StringDescriptorTest, Utf16LittleEndianWithLength)
{
    // The length byte covers the two header bytes and two bytes per character: 2 + 3 * 2 = 8. The
    // 3 after it is the string descriptor type.
    EXPECT_EQ(StringDescriptor("AB1"), (std::vector<uint8_t>{8, 3, 'A', 0, 'B', 0, '1', 0}));
    // 300 characters would need 602 bytes, but bLength is a single byte. The text is cut to 126
    // whole UTF-16 units: 2 + 126 * 2 = 254.
    EXPECT_EQ(StringDescriptor(std::string(300, 'x')).size(), 254u);
    // The language ID 0x0409 (US English) is stored low byte first.
    EXPECT_EQ(LanguageDescriptor(), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
}

}  // namespace
}  // namespace usbsim
