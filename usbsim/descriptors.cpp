#include "usbsim/descriptors.h"

#include <algorithm>
#include <stdexcept>

namespace usbsim {

namespace {

constexpr uint16_t kFullSpeedBulkPacket = 64;
constexpr uint16_t kHighSpeedBulkPacket = 512;
constexpr uint16_t kInterruptPacket = 8;
constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kFullSpeedIntervalFrames = 1;    // 1 ms
constexpr uint8_t kHighSpeedIntervalExponent = 4;  // 2^(4-1) microframes = 1 ms
constexpr uint8_t kSelfPoweredNone = 0x80;         // bit 7 is reserved and set
constexpr uint8_t kMaxPower100mA = 50;             // in units of 2 mA
constexpr uint8_t kShortInterfaceLength = 5;
constexpr uint8_t kShortEndpointLength = 4;
constexpr uint16_t kTotalLengthOverstatement = 16;
constexpr size_t kMaxDescriptorLength = 255;
constexpr size_t kMaxStringCharacters = 126;  // (255 - 2) / 2
constexpr uint16_t kLanguageUsEnglish = 0x0409;

// Extra endpoints of the layout variants; none collides with the instrument's.
constexpr uint8_t kEarlierBulkIn = 0x84;
// May equal kEarlierBulkIn, since an options value selects one SecondBulkIn placement and the two
// never meet in a set made here.
constexpr uint8_t kSecondBulkIn = 0x84;
constexpr uint8_t kVendorIsochronousIn = 0x85;
constexpr uint8_t kVendorBulkIn = 0x86;
constexpr uint8_t kVendorBulkOut = 0x07;
constexpr uint8_t kAlternateBulkOut = 0x08;
constexpr uint8_t kAlternateBulkIn = 0x89;

// One descriptor of the set. Its position in the vector is the index that Malformation::target
// refers to. The type is held apart from the bytes so that a search works while the header is
// still empty.
struct Piece {
    uint8_t type;
    std::vector<uint8_t> bytes;
};

uint8_t IntervalFor(uint8_t attributes, Speed speed)
{
    if (attributes == kBulk)
        return 0;
    // Isochronous endpoints share the interrupt value. At full speed 1 means one frame under
    // either reading, since the isochronous 2^(1-1) is also 1.
    return speed == Speed::High ? kHighSpeedIntervalExponent : kFullSpeedIntervalFrames;
}

EndpointLayout Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, Speed speed)
{
    return EndpointLayout{address, attributes, maxPacketSize, IntervalFor(attributes, speed), {}};
}

InterfaceLayout VendorInterface(uint8_t number, std::vector<EndpointLayout> endpoints)
{
    // A fresh layout carries the instrument's class triple by default, so all three fields are
    // overwritten; class 0xFF also keeps FindInstrumentInterface from choosing this interface.
    InterfaceLayout layout;
    layout.number = number;
    layout.interfaceClass = kVendorClass;
    layout.interfaceSubClass = 0;
    layout.interfaceProtocol = 0;
    layout.endpoints = std::move(endpoints);
    return layout;
}

std::vector<Piece> Flatten(const ConfigurationLayout& layout)
{
    std::vector<Piece> pieces;
    pieces.push_back({kConfigurationDescriptor, {}});  // filled in once the count is known
    for (const InterfaceLayout& interface : layout.interfaces) {
        InterfaceDescriptor descriptor{sizeof(InterfaceDescriptor),
                                       kInterfaceDescriptor,
                                       interface.number,
                                       interface.alternate,
                                       static_cast<uint8_t>(interface.endpoints.size()),
                                       interface.interfaceClass,
                                       interface.interfaceSubClass,
                                       interface.interfaceProtocol,
                                       0};
        pieces.push_back({kInterfaceDescriptor, DescriptorBytes(descriptor)});
        for (const auto& raw : interface.following)
            pieces.push_back({raw.size() > 1 ? raw[1] : uint8_t(0), raw});
        for (const EndpointLayout& endpoint : interface.endpoints) {
            EndpointDescriptor ep{sizeof(EndpointDescriptor), kEndpointDescriptor,    endpoint.address,
                                  endpoint.attributes,        endpoint.maxPacketSize, endpoint.interval};
            pieces.push_back({kEndpointDescriptor, DescriptorBytes(ep)});
            for (const auto& raw : endpoint.following)
                pieces.push_back({raw.size() > 1 ? raw[1] : uint8_t(0), raw});
        }
    }
    return pieces;
}

// Adds descriptors until the set grows from have to exactly want bytes; equal sizes add nothing. A
// lone byte cannot be filled because a descriptor needs at least bLength and bDescriptorType.
void AppendFiller(std::vector<Piece>& pieces, size_t have, uint16_t want)
{
    if (want < have)
        throw std::invalid_argument("descriptor set already longer than the padded length");
    size_t need = want - have;
    if (need == 1)
        throw std::invalid_argument("cannot pad a descriptor set by a single byte");
    while (need > 0) {
        // For a need of 256, taking 255 would strand one byte, so the fillers become 254 and 2.
        size_t length = std::min(need, kMaxDescriptorLength);
        if (need - length == 1)
            --length;  // leave at least two bytes for the last filler
        std::vector<uint8_t> filler(length, 0);
        filler[0] = static_cast<uint8_t>(length);
        filler[1] = kClassSpecificInterface;
        pieces.push_back({kClassSpecificInterface, std::move(filler)});
        need -= length;
    }
}

size_t FirstOfType(const std::vector<Piece>& pieces, uint8_t type)
{
    for (size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i].type == type)
            return i;
    throw std::invalid_argument("malformation target missing from the descriptor set");
}

size_t DefaultVictim(MalformKind kind, const std::vector<Piece>& pieces)
{
    switch (kind) {
    case MalformKind::ZeroLength:
    case MalformKind::ShortEndpoint: return FirstOfType(pieces, kEndpointDescriptor);
    case MalformKind::ShortInterface: return FirstOfType(pieces, kInterfaceDescriptor);
    default: return pieces.size() - 1;
    }
}

// Keeps bLength equal to the bytes left, so a walk by bLength still lands on the next descriptor.
// A piece shorter than length would grow with zeros instead.
void Truncate(Piece& piece, uint8_t length)
{
    piece.bytes.resize(length);
    piece.bytes[0] = length;
}

}  // namespace

uint16_t BulkPacketSize(Speed speed)
{
    return speed == Speed::High ? kHighSpeedBulkPacket : kFullSpeedBulkPacket;
}

uint16_t InterruptPacketSize(Speed)
{
    return kInterruptPacket;
}

ConfigurationLayout MakeConfiguration(const DescriptorOptions& options)
{
    const Speed speed = options.speed;
    const uint16_t bulk = BulkPacketSize(speed);
    ConfigurationLayout layout;
    uint8_t number = 0;
    if (options.interfaceBefore)
        layout.interfaces.push_back(
            VendorInterface(number++, {Endpoint(kVendorIsochronousIn, kIsochronous, bulk, speed)}));
    if (options.secondBulkIn == SecondBulkIn::EarlierInterface)
        layout.interfaces.push_back(VendorInterface(number++, {Endpoint(kEarlierBulkIn, kBulk, bulk, speed)}));

    InterfaceLayout tmc;
    tmc.number = number++;
    tmc.interfaceSubClass = options.tmcSubClass;
    tmc.interfaceProtocol = options.tmcProtocol;
    tmc.endpoints.push_back(Endpoint(kTmcBulkOut, kBulk, bulk, speed));
    tmc.endpoints.push_back(Endpoint(kTmcBulkIn, kBulk, bulk, speed));
    if (options.secondBulkIn == SecondBulkIn::SameInterface)
        tmc.endpoints.push_back(Endpoint(kSecondBulkIn, kBulk, bulk, speed));
    if (options.interruptIn)
        tmc.endpoints.push_back(Endpoint(kTmcInterruptIn, kInterrupt, InterruptPacketSize(speed), speed));
    if (options.classSpecificDescriptors) {
        tmc.following.push_back({5, kClassSpecificInterface, 0x01, 0x00, 0x01});
        tmc.endpoints[0].following.push_back({6, kClassSpecificEndpoint, 0x01, 0x02, 0x03, 0x04});
        tmc.endpoints[1].following.push_back({3, kClassSpecificEndpoint, 0x02});
    }
    layout.interfaces.push_back(tmc);

    if (options.alternateSetting) {
        InterfaceLayout alternate = tmc;
        alternate.alternate = 1;
        alternate.following.clear();
        alternate.endpoints = {Endpoint(kAlternateBulkOut, kBulk, bulk, speed),
                               Endpoint(kAlternateBulkIn, kBulk, bulk, speed)};
        layout.interfaces.push_back(alternate);
    }
    if (options.interfaceAfter)
        layout.interfaces.push_back(VendorInterface(
            number++, {Endpoint(kVendorBulkIn, kBulk, bulk, speed), Endpoint(kVendorBulkOut, kBulk, bulk, speed)}));
    layout.malformation = options.malformation;
    layout.padTotalLength = options.padTotalLength;
    return layout;
}

std::vector<uint8_t> BuildConfiguration(const ConfigurationLayout& layout)
{
    std::vector<Piece> pieces = Flatten(layout);
    uint8_t interfaceCount = 0;
    for (const InterfaceLayout& interface : layout.interfaces)
        interfaceCount += interface.alternate == 0 ? 1 : 0;

    const Malformation& malformation = layout.malformation;
    if (malformation.kind == MalformKind::ExtraInterfaceCount)
        ++interfaceCount;
    ConfigurationDescriptor header{sizeof(ConfigurationDescriptor),
                                   kConfigurationDescriptor,
                                   0,
                                   interfaceCount,
                                   layout.configurationValue,
                                   0,
                                   kSelfPoweredNone,
                                   kMaxPower100mA};
    pieces[0].bytes = DescriptorBytes(header);

    if (layout.padTotalLength) {
        size_t have = 0;
        for (const Piece& piece : pieces)
            have += piece.bytes.size();
        AppendFiller(pieces, have, *layout.padTotalLength);
    }

    size_t victim = 0;
    if (malformation.kind != MalformKind::None)
        victim = malformation.target.value_or(DefaultVictim(malformation.kind, pieces));
    if (victim >= pieces.size())
        throw std::invalid_argument("malformation target past the descriptor set");
    if (malformation.kind == MalformKind::ZeroLength)
        pieces[victim].bytes[0] = 0;
    else if (malformation.kind == MalformKind::ShortInterface)
        Truncate(pieces[victim], kShortInterfaceLength);
    else if (malformation.kind == MalformKind::ShortEndpoint)
        Truncate(pieces[victim], kShortEndpointLength);

    std::vector<uint8_t> bytes;
    size_t victimOffset = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i == victim)
            victimOffset = bytes.size();
        bytes.insert(bytes.end(), pieces[i].bytes.begin(), pieces[i].bytes.end());
    }
    if (malformation.kind == MalformKind::LengthPastTotal)
        bytes[victimOffset] = static_cast<uint8_t>(std::min(kMaxDescriptorLength, bytes.size() - victimOffset + 1));

    size_t total = bytes.size();
    if (malformation.kind == MalformKind::TotalLengthPastData)
        total += kTotalLengthOverstatement;
    bytes[offsetof(ConfigurationDescriptor, wTotalLength)] = static_cast<uint8_t>(total);
    bytes[offsetof(ConfigurationDescriptor, wTotalLength) + 1] = static_cast<uint8_t>(total >> 8);
    return bytes;
}

// The result points into layout and is valid only while its interfaces vector lives unchanged.
const InterfaceLayout* FindInstrumentInterface(const ConfigurationLayout& layout)
{
    for (const InterfaceLayout& interface : layout.interfaces)
        if (interface.alternate == 0 && interface.interfaceClass == kTmcInterfaceClass)
            return &interface;
    return nullptr;
}

std::vector<uint8_t> StringDescriptor(std::string_view text)
{
    // The cap keeps bLength within a byte: 2 + 2 * 126 = 254. Each character then becomes a
    // UTF-16LE unit with a zero high byte, which is right for ASCII alone; "ab" gives 6, 3, 'a',
    // 0, 'b', 0.
    text = text.substr(0, kMaxStringCharacters);
    std::vector<uint8_t> bytes{static_cast<uint8_t>(2 + 2 * text.size()), kStringDescriptor};
    for (char c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

std::vector<uint8_t> LanguageDescriptor()
{
    return {4, kStringDescriptor, static_cast<uint8_t>(kLanguageUsEnglish),
            static_cast<uint8_t>(kLanguageUsEnglish >> 8)};
}

}  // namespace usbsim
