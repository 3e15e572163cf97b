#include "usbsim/composite_device.h"

#include <algorithm>
#include <set>

namespace usbsim {

namespace {

constexpr uint16_t kUsb20 = 0x0200;
constexpr uint8_t kControlPacketSize = 64;
constexpr uint8_t kInterfaceAssociationDescriptor = 0x0B;
constexpr uint8_t kSelfPoweredAttributes = 0x80;  // bit 7 is reserved, always set (USB 2.0 9.6.3)
constexpr uint8_t kMaxPower100mA = 50;
constexpr uint8_t kConfigurationValue = 1;
constexpr uint8_t kManufacturerIndex = 1;
constexpr uint8_t kProductIndex = 2;
constexpr uint8_t kSerialIndex = 3;

ControlReply Ack(std::vector<uint8_t> data = {})
{
    return {ControlStatus::Ack, std::move(data), 0};
}

ControlReply Stall()
{
    return {ControlStatus::Stall, {}, 0};
}

// Calls visit(type, bytes) for each whole descriptor.
template <typename Visit>
void Walk(const std::vector<uint8_t>& set, Visit visit)
{
    for (size_t at = 0; at + 2 <= set.size() && set[at] >= 2 && at + set[at] <= set.size(); at += set[at]) {
        visit(set[at + 1], &set[at]);
    }
}

std::set<uint8_t> InterfaceNumbers(const std::vector<uint8_t>& descriptors)
{
    std::set<uint8_t> numbers;
    Walk(descriptors, [&](uint8_t type, const uint8_t* d) {
        if (type == kInterfaceDescriptor) {
            numbers.insert(d[2]);
        }
    });
    return numbers;
}

}  // namespace

CompositeDevice::CompositeDevice(CompositeDeviceConfig config) : mConfig(std::move(config))
{
    std::vector<uint8_t> body;
    size_t interfaces = 0;
    for (const CompositeFunction& function : mConfig.functions) {
        const std::set<uint8_t> numbers = InterfaceNumbers(function.descriptors);
        if (function.association && !numbers.empty()) {
            const auto& triple = *function.association;
            body.insert(body.end(), {8, kInterfaceAssociationDescriptor, *numbers.begin(), uint8_t(numbers.size()),
                                     triple[0], triple[1], triple[2], 0});
        }
        body.insert(body.end(), function.descriptors.begin(), function.descriptors.end());
        interfaces += numbers.size();
        Walk(function.descriptors, [&](uint8_t type, const uint8_t* d) {
            if (type == kInterfaceDescriptor) {
                mInterfaces[d[2]] = function.device.get();
            } else if (type == kEndpointDescriptor) {
                mEndpoints[d[2]] = function.device.get();
            }
        });
    }
    const ConfigurationDescriptor header{sizeof(ConfigurationDescriptor),
                                         kConfigurationDescriptor,
                                         uint16_t(sizeof(ConfigurationDescriptor) + body.size()),
                                         uint8_t(interfaces),
                                         kConfigurationValue,
                                         0,
                                         kSelfPoweredAttributes,
                                         kMaxPower100mA};
    mConfiguration = DescriptorBytes(header);
    mConfiguration.insert(mConfiguration.end(), body.begin(), body.end());
}

void CompositeDevice::SetListener(DeviceListener* listener)
{
    for (const CompositeFunction& function : mConfig.functions) {
        function.device->SetListener(listener);
    }
}

void CompositeDevice::Attach(Milliseconds now)
{
    {
        std::lock_guard guard(mMutex);
        mAttached = true;
        mConfigurationValue = 0;
    }
    for (const CompositeFunction& function : mConfig.functions) {
        function.device->Attach(now);
    }
}

void CompositeDevice::Detach()
{
    {
        std::lock_guard guard(mMutex);
        mAttached = false;
    }
    for (const CompositeFunction& function : mConfig.functions) {
        function.device->Detach();
    }
}

// A function that detached itself (a vanishing instrument) takes the device with it.
bool CompositeDevice::Attached() const
{
    {
        std::lock_guard guard(mMutex);
        if (!mAttached) {
            return false;
        }
    }
    return std::all_of(mConfig.functions.begin(), mConfig.functions.end(),
                       [](const CompositeFunction& function) { return function.device->Attached(); });
}

UsbDevice* CompositeDevice::OwnerOfInterface(uint8_t number) const
{
    const auto owner = mInterfaces.find(number);
    return owner == mInterfaces.end() ? nullptr : owner->second;
}

UsbDevice* CompositeDevice::OwnerOfEndpoint(uint8_t address) const
{
    const auto owner = mEndpoints.find(address);
    return owner == mEndpoints.end() ? nullptr : owner->second;
}

ControlReply CompositeDevice::Descriptor(const SetupPacket& setup) const
{
    const uint8_t type = uint8_t(setup.wValue >> 8);
    const uint8_t index = uint8_t(setup.wValue);
    std::vector<uint8_t> data;
    switch (type) {
    case kDeviceDescriptor: {
        const DeviceDescriptor device{sizeof(DeviceDescriptor),
                                      kDeviceDescriptor,
                                      kUsb20,
                                      mConfig.deviceClass[0],
                                      mConfig.deviceClass[1],
                                      mConfig.deviceClass[2],
                                      kControlPacketSize,
                                      mConfig.vendorId,
                                      mConfig.productId,
                                      mConfig.bcdDevice,
                                      kManufacturerIndex,
                                      kProductIndex,
                                      kSerialIndex,
                                      1};
        data = DescriptorBytes(device);
        break;
    }
    case kConfigurationDescriptor:
        if (index != 0) {
            return Stall();
        }
        data = mConfiguration;
        break;
    case kStringDescriptor:
        switch (index) {
        case 0: data = LanguageDescriptor(); break;
        case kManufacturerIndex: data = StringDescriptor(mConfig.manufacturer); break;
        case kProductIndex: data = StringDescriptor(mConfig.product); break;
        case kSerialIndex: data = StringDescriptor(mConfig.serialNumber); break;
        default: return Stall();
        }
        break;
    default: return Stall();
    }
    if (data.size() > setup.wLength) {
        data.resize(setup.wLength);
    }
    return Ack(std::move(data));
}

ControlReply CompositeDevice::DeviceRequest(const SetupPacket& setup, std::span<const uint8_t> outData,
                                            Milliseconds now)
{
    if ((setup.bmRequestType & kRequestTypeMask) != kRequestTypeStandard) {
        return Stall();
    }
    switch (setup.bRequest) {
    case kGetDescriptor: return Descriptor(setup);
    case kGetConfiguration: {
        std::lock_guard guard(mMutex);
        return Ack({mConfigurationValue});
    }
    case kSetAddress:
    case kSetConfiguration: {
        if (setup.bRequest == kSetConfiguration && setup.wValue != 0 && setup.wValue != kConfigurationValue) {
            return Stall();
        }
        ControlReply reply = Ack();
        for (const CompositeFunction& function : mConfig.functions) {
            const ControlReply part = function.device->Control(setup, outData, now);
            if (part.status != ControlStatus::Ack) {
                reply.status = part.status;
            }
            reply.delayMs = std::max(reply.delayMs, part.delayMs);
        }
        if (setup.bRequest == kSetConfiguration && reply.status == ControlStatus::Ack) {
            std::lock_guard guard(mMutex);
            mConfigurationValue = uint8_t(setup.wValue);
        }
        return reply;
    }
    case kGetStatus: return Ack({0, 0});
    default: return Stall();
    }
}

ControlReply CompositeDevice::Control(const SetupPacket& setup, std::span<const uint8_t> outData, Milliseconds now)
{
    if (!Attached()) {
        return {ControlStatus::Gone, {}, 0};
    }
    UsbDevice* owner = nullptr;
    switch (setup.bmRequestType & kRecipientMask) {
    case kRecipientDevice: return DeviceRequest(setup, outData, now);
    case kRecipientInterface: owner = OwnerOfInterface(uint8_t(setup.wIndex)); break;
    case kRecipientEndpoint: owner = OwnerOfEndpoint(uint8_t(setup.wIndex)); break;
    default: break;
    }
    return owner != nullptr ? owner->Control(setup, outData, now) : Stall();
}

OutStatus CompositeDevice::DataOut(uint8_t endpointAddress, std::span<const uint8_t> transfer, Milliseconds now)
{
    UsbDevice* owner = OwnerOfEndpoint(endpointAddress);
    return owner != nullptr ? owner->DataOut(endpointAddress, transfer, now) : OutStatus::Stall;
}

InPacket CompositeDevice::DataIn(uint8_t endpointAddress, Milliseconds now)
{
    UsbDevice* owner = OwnerOfEndpoint(endpointAddress);
    return owner != nullptr ? owner->DataIn(endpointAddress, now) : InPacket(PacketStatus::Stall, {});
}

bool CompositeDevice::EndpointHalted(uint8_t endpointAddress) const
{
    UsbDevice* owner = OwnerOfEndpoint(endpointAddress);
    return owner != nullptr && owner->EndpointHalted(endpointAddress);
}

void CompositeDevice::Service(Milliseconds now)
{
    for (const CompositeFunction& function : mConfig.functions) {
        function.device->Service(now);
    }
}

std::optional<Milliseconds> CompositeDevice::NextEventMs() const
{
    std::optional<Milliseconds> next;
    for (const CompositeFunction& function : mConfig.functions) {
        if (const std::optional<Milliseconds> due = function.device->NextEventMs(); due && (!next || *due < *next)) {
            next = due;
        }
    }
    return next;
}

// ---------------------------------------------------------------- idle function

ControlReply IdleFunction::Control(const SetupPacket& setup, std::span<const uint8_t>, Milliseconds)
{
    if (!mAttached) {
        return {ControlStatus::Gone, {}, 0};
    }
    const bool standard = (setup.bmRequestType & kRequestTypeMask) == kRequestTypeStandard;
    return standard ? Ack() : Stall();  // address, configuration, interface and halt requests succeed
}

OutStatus IdleFunction::DataOut(uint8_t, std::span<const uint8_t>, Milliseconds)
{
    return mAttached ? OutStatus::Ack : OutStatus::Gone;
}

InPacket IdleFunction::DataIn(uint8_t, Milliseconds)
{
    return InPacket(mAttached ? PacketStatus::Nak : PacketStatus::Gone, {});
}

// ---------------------------------------------------------------- the test instruments

namespace {

constexpr uint8_t kVendorClass = 0xFF;
constexpr uint8_t kMassStorageClass = 0x08;
constexpr uint8_t kScsiTransparent = 0x06;
constexpr uint8_t kBulkOnly = 0x50;
constexpr uint8_t kCdcClass = 0x02;
constexpr uint8_t kAbstractControl = 0x02;
constexpr uint8_t kAtCommands = 0x01;
constexpr uint8_t kCdcDataClass = 0x0A;
constexpr uint8_t kTmcInterval = 1;
constexpr uint8_t kCdcNotifyInterval = 16;

// The descriptors of a configuration without its header.
std::vector<uint8_t> Body(const ConfigurationLayout& layout)
{
    std::vector<uint8_t> set = BuildConfiguration(layout);
    return {set.begin() + sizeof(ConfigurationDescriptor), set.end()};
}

InterfaceLayout Interface(uint8_t number, uint8_t cls, uint8_t sub, uint8_t protocol,
                          std::vector<EndpointLayout> endpoints)
{
    InterfaceLayout interface;
    interface.number = number;
    interface.interfaceClass = cls;
    interface.interfaceSubClass = sub;
    interface.interfaceProtocol = protocol;
    interface.endpoints = std::move(endpoints);
    return interface;
}

EndpointLayout Endpoint(uint8_t address, uint8_t attributes, uint16_t size, uint8_t interval = 0)
{
    EndpointLayout endpoint;
    endpoint.address = address;
    endpoint.attributes = attributes;
    endpoint.maxPacketSize = size;
    endpoint.interval = interval;
    return endpoint;
}

// A USBTMC function on interface `number` with endpoints from `firstEndpoint`
// on: bulk OUT n, bulk IN n + 1, interrupt IN n + 2.
std::shared_ptr<TmcDevice> Instrument(uint8_t number, uint8_t firstEndpoint, const std::string& serial)
{
    TmcDeviceConfig config;
    config.serialNumber = serial;
    const Speed speed = config.descriptors.speed;
    ConfigurationLayout layout;
    layout.interfaces.push_back(
        Interface(number, kTmcInterfaceClass, kTmcInterfaceSubClass, kUsb488InterfaceProtocol,
                  {Endpoint(firstEndpoint, kBulk, BulkPacketSize(speed)),
                   Endpoint(uint8_t(kEndpointDirectionIn | (firstEndpoint + 1)), kBulk, BulkPacketSize(speed)),
                   Endpoint(uint8_t(kEndpointDirectionIn | (firstEndpoint + 2)), kInterrupt,
                            InterruptPacketSize(speed), kTmcInterval)}));
    config.configuration = layout;
    return std::make_shared<TmcDevice>(std::move(config));
}

CompositeFunction InstrumentFunction(const std::shared_ptr<TmcDevice>& instrument)
{
    const std::vector<uint8_t>& set = instrument->ConfigurationBytes();
    return {instrument, {set.begin() + sizeof(ConfigurationDescriptor), set.end()}, std::nullopt};
}

CompositeFunction Idle(Speed speed, std::vector<InterfaceLayout> interfaces)
{
    ConfigurationLayout layout;
    layout.interfaces = std::move(interfaces);
    return {std::make_shared<IdleFunction>(speed), Body(layout), std::nullopt};
}

}  // namespace

CompositeInstrument MakeCompositeInstrument(CompositeKind kind, const std::string& serial)
{
    CompositeDeviceConfig config;
    config.serialNumber = serial;
    const Speed speed = config.speed;
    const uint16_t bulk = BulkPacketSize(speed);
    CompositeInstrument made;
    auto instrument = [&](uint8_t number, uint8_t firstEndpoint) {
        made.instruments.push_back(
            Instrument(number, firstEndpoint, serial + "-" + char('A' + made.instruments.size())));
        made.tmcInterfaces.push_back(number);
        return InstrumentFunction(made.instruments.back());
    };
    switch (kind) {
    case CompositeKind::VendorThenTmc:
        config.functions.push_back(Idle(speed, {Interface(0, kVendorClass, 0, 0,
                                                          {Endpoint(0x81, kBulk, bulk), Endpoint(0x02, kBulk, bulk)})}));
        config.functions.push_back(instrument(1, 0x03));
        break;
    case CompositeKind::TmcThenMassStorage:
        config.functions.push_back(instrument(0, 0x01));
        config.functions.push_back(Idle(speed, {Interface(1, kMassStorageClass, kScsiTransparent, kBulkOnly,
                                                          {Endpoint(0x84, kBulk, bulk), Endpoint(0x05, kBulk, bulk)})}));
        break;
    case CompositeKind::TwoTmc:
        config.functions.push_back(instrument(0, 0x01));
        config.functions.push_back(instrument(1, 0x04));
        break;
    case CompositeKind::Association: {
        config.deviceClass = {0xEF, 0x02, 0x01};
        CompositeFunction cdc =
            Idle(speed, {Interface(0, kCdcClass, kAbstractControl, kAtCommands,
                                   {Endpoint(0x81, kInterrupt, InterruptPacketSize(speed), kCdcNotifyInterval)}),
                         Interface(1, kCdcDataClass, 0, 0, {Endpoint(0x82, kBulk, bulk), Endpoint(0x03, kBulk, bulk)})});
        cdc.association = std::array<uint8_t, 3>{kCdcClass, kAbstractControl, kAtCommands};
        config.functions.push_back(std::move(cdc));
        CompositeFunction tmc = instrument(2, 0x04);
        tmc.association = std::array<uint8_t, 3>{kTmcInterfaceClass, kTmcInterfaceSubClass, kUsb488InterfaceProtocol};
        config.functions.push_back(std::move(tmc));
        break;
    }
    }
    made.device = std::make_shared<CompositeDevice>(std::move(config));
    return made;
}

}  // namespace usbsim
