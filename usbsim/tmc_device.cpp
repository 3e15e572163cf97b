// The USB device side of the simulated instrument: attach and detach,
// descriptors, the standard requests, endpoint halts, and routing of
// transfers to the USBTMC function (tmc_class.cpp).
#include "usbsim/tmc_device.h"

#include <algorithm>

namespace usbsim {

namespace {

constexpr uint16_t kUsb20 = 0x0200;
// High speed requires 64 for the default pipe and full speed allows it, so one value serves both
// speeds.
constexpr uint8_t kControlPacketSize = 64;

// The zero delay is a placeholder here: Control overwrites delayMs on whatever the request
// handlers return.
ControlReply Stall()
{
    return {ControlStatus::Stall, {}, 0};
}

ControlReply Ack(std::vector<uint8_t> data = {})
{
    return {ControlStatus::Ack, std::move(data), 0};
}

// Uses up the first entry that matches the request.
bool TakeMatch(std::vector<RequestMatch>& entries, const SetupPacket& setup)
{
    auto match = std::find_if(entries.begin(), entries.end(), [&](const RequestMatch& m) { return m.Matches(setup); });
    if (match == entries.end())
        return false;
    // An entry is spent on one request, so listing the same match twice affects two requests.
    entries.erase(match);
    return true;
}

// The low two bits of attributes are the transfer type, so the upper bits are masked off before
// comparing. Returning 0 can mean "none" because endpoint 0 is the default pipe and does not
// appear as a bulk or interrupt endpoint.
uint8_t FirstEndpoint(const InterfaceLayout* interface, uint8_t type, bool in)
{
    if (interface == nullptr)
        return 0;
    for (const EndpointLayout& endpoint : interface->endpoints)
        if ((endpoint.attributes & 3) == type && IsInEndpoint(endpoint.address) == in)
            return endpoint.address;
    return 0;
}

// A declared size of 0 is passed over like a missing endpoint, and the full-speed bulk size is
// used instead.
uint16_t PacketSizeOf(const InterfaceLayout* interface, uint8_t address)
{
    if (interface != nullptr)
        for (const EndpointLayout& endpoint : interface->endpoints)
            if (endpoint.address == address && endpoint.maxPacketSize != 0)
                return endpoint.maxPacketSize;
    return BulkPacketSize(Speed::Full);
}

scpi::Identity IdentityOf(const TmcDeviceConfig& config)
{
    return {config.manufacturer, config.product, config.serialNumber, config.firmware};
}

}  // namespace

class TmcDevice::Call {
public:
    explicit Call(TmcDevice& device) : device(device), lock(device.mutex) {}
    ~Call()
    {
        // The notices and the listener pointer are taken while the lock is still held, because
        // another thread may change both as soon as it is released.
        Notices pending = std::move(device.notices);
        // Moving copies the detached flag without clearing it, so without this reset the next call
        // would report Detached again.
        device.notices = {};
        DeviceListener* listener = device.listener;
        lock.unlock();
        if (listener == nullptr)
            return;
        // The set merges repeats, so an endpoint marked ready several times in one call gets one
        // InReady. Detached comes after these.
        for (uint8_t endpoint : pending.ready)
            listener->InReady(endpoint);
        if (pending.detached)
            listener->Detached();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    TmcDevice& device;
    std::unique_lock<host::LeanLock> lock;
};

TmcDevice::TmcDevice(TmcDeviceConfig configIn)
    : config(std::move(configIn)),
      layout(config.configuration ? *config.configuration : MakeConfiguration(config.descriptors)),
      configurationBytes(BuildConfiguration(layout)), instrument(IdentityOf(config), config.seed),
      bulkInQueue(BulkPacketSize(config.descriptors.speed))
{
    const InterfaceLayout* tmcInterface = FindInstrumentInterface(layout);
    bulkOut = FirstEndpoint(tmcInterface, kBulk, false);
    bulkIn = FirstEndpoint(tmcInterface, kBulk, true);
    interruptIn = FirstEndpoint(tmcInterface, kInterrupt, true);
    if (tmcInterface != nullptr)
        instrumentInterface = tmcInterface->number;
    bulkInQueue = BulkInQueue(PacketSizeOf(tmcInterface, bulkIn));
}

void TmcDevice::SetListener(DeviceListener* newListener)
{
    std::lock_guard guard(mutex);
    listener = newListener;
}

void TmcDevice::Attach(Milliseconds)
{
    Call call(*this);
    attached = true;
    PowerOnLocked();
}

void TmcDevice::Detach()
{
    // No detached notice is filed here, unlike in VanishLocked: the caller already knows.
    Call call(*this);
    attached = false;
    ResetFunctionLocked();
}

// The const queries take a plain guard and do not advance time, so a timed unplug that is already
// due shows up only after Service or a transfer call.
bool TmcDevice::Attached() const
{
    std::lock_guard guard(mutex);
    return attached;
}

bool TmcDevice::Configured() const
{
    std::lock_guard guard(mutex);
    return configuration != 0;
}

uint8_t TmcDevice::StatusByte() const
{
    std::lock_guard guard(mutex);
    return instrument.StatusByte();
}

// A stall still waiting in faults.stallNextTransfer does not count until a transfer has triggered
// it.
bool TmcDevice::EndpointHalted(uint8_t endpointAddress) const
{
    std::lock_guard guard(mutex);
    return halted.count(endpointAddress) != 0;
}

// Faults are left alone, so those set up before Attach still apply during enumeration.
void TmcDevice::PowerOnLocked()
{
    address = 0;
    configuration = 0;
    alternates.clear();
    instrument.PowerOn();
    ResetFunctionLocked();
}

// The USB side of the function starts over: no halts, nothing queued on any
// endpoint, no partial command, no abort. The instrument keeps its state.
void TmcDevice::ResetFunctionLocked()
{
    halted.clear();
    commandText.clear();
    commandTooLong = false;
    answerRequests.clear();
    emptyEndOwed = false;
    bulkInQueue.Clear();
    interruptQueue.clear();
    abort = {};
}

void TmcDevice::VanishLocked()
{
    attached = false;
    configuration = 0;
    ResetFunctionLocked();
    // Disarmed so that the device can be attached again. With vanishAtMs at 500 and a new Attach
    // at 800, the time test would otherwise remove it at the next call.
    faults.vanish = VanishPoint::Never;
    notices.detached = true;
}

// Control, DataOut, DataIn and Service all start here, so work that has come due is done even if
// the bus has not called Service yet.
bool TmcDevice::AdvanceLocked(Milliseconds now)
{
    if (!attached)
        return false;
    // The test is >=, so a bus clock that jumps from 490 to 530 still triggers an unplug set for
    // 500. It precedes the answers, so one due at the same moment is dropped with the rest of the
    // queue.
    if (faults.vanish == VanishPoint::AtTime && now >= faults.vanishAtMs) {
        VanishLocked();
        return false;
    }
    BuildDueAnswers(now);
    FloodLocked();
    CheckServiceRequest();
    return true;
}

void TmcDevice::Service(Milliseconds now)
{
    Call call(*this);
    AdvanceLocked(now);
}

void TmcDevice::SendUnaskedAnswer(std::string_view payload)
{
    Call call(*this);
    if (!attached || configuration == 0)
        return;
    // Twelve zero bytes hold the header's place in front of the payload, so a 5-byte payload makes
    // a 17-byte transfer. The tag is handed to QueueAnswer separately.
    std::vector<uint8_t> transfer(tmc::kHeaderSize);
    transfer.insert(transfer.end(), payload.begin(), payload.end());
    QueueAnswer(lastAnswerRequest.bTag, std::move(transfer), true);
}

std::optional<Milliseconds> TmcDevice::NextEventMs() const
{
    std::lock_guard guard(mutex);
    if (!attached)
        return std::nullopt;
    std::optional<Milliseconds> next;
    // The front request stands for the whole queue, so it has to be the earliest due.
    if (!answerRequests.empty())
        next = answerRequests.front().readyAt;
    if (faults.vanish == VanishPoint::AtTime)
        next = std::min(next.value_or(faults.vanishAtMs), faults.vanishAtMs);
    return next;
}

// Turns a one-time fault into a lasting halt: the entry is removed, but the endpoint keeps
// stalling until CLEAR_FEATURE or a function reset.
bool TmcDevice::TakeStall(uint8_t endpointAddress)
{
    auto& pending = faults.stallNextTransfer;
    auto entry = std::find(pending.begin(), pending.end(), endpointAddress);
    if (entry != pending.end()) {
        pending.erase(entry);
        HaltLocked(endpointAddress);
    }
    return halted.count(endpointAddress) != 0;
}

// Endpoints of the alternate setting each interface has selected.
const EndpointLayout* TmcDevice::FindEndpoint(uint8_t endpointAddress) const
{
    for (const InterfaceLayout& interface : layout.interfaces) {
        auto selected = alternates.find(interface.number);
        // An interface without an entry is at alternate 0, which is why clearing the map is enough
        // to reset them all.
        uint8_t alternate = selected == alternates.end() ? 0 : selected->second;
        if (interface.alternate != alternate)
            continue;
        for (const EndpointLayout& endpoint : interface.endpoints)
            if (endpoint.address == endpointAddress)
                return &endpoint;
    }
    return nullptr;
}

// The fault checks come before the dispatch, so a request that is left unanswered or stalled by a
// fault changes nothing in the device.
ControlReply TmcDevice::Control(const SetupPacket& setup, std::span<const uint8_t>, Milliseconds now)
{
    Call call(*this);
    if (!AdvanceLocked(now))
        return {ControlStatus::Gone, {}, 0};
    if (faults.vanish == VanishPoint::OnControlRequest && faults.vanishRequest.Matches(setup)) {
        VanishLocked();
        return {ControlStatus::Gone, {}, 0};
    }
    if (TakeMatch(faults.unansweredControl, setup))
        return {ControlStatus::NoResponse, {}, 0};
    if (TakeMatch(faults.stalledControl, setup))
        return {ControlStatus::Stall, {}, faults.controlDelayMs};

    ControlReply reply;
    // For example, 0xA1 masked with 0x60 is 0x20, a class request, while 0x80 gives 0, a standard
    // one. Vendor requests stall.
    switch (setup.bmRequestType & kRequestTypeMask) {
    case kRequestTypeStandard: reply = StandardRequest(setup); break;
    case kRequestTypeClass: reply = ClassRequest(setup); break;
    default: reply = Stall(); break;
    }
    // A host may ask for less than there is, such as the first 9 bytes of the configuration to
    // learn its total length. A shorter answer is sent as it is.
    if (reply.data.size() > setup.wLength)
        reply.data.resize(setup.wLength);
    reply.delayMs = faults.controlDelayMs;
    CheckServiceRequest();
    return reply;
}

ControlReply TmcDevice::StandardRequest(const SetupPacket& setup)
{
    const uint8_t recipient = setup.bmRequestType & kRecipientMask;
    const bool in = (setup.bmRequestType & kRequestDirectionIn) != 0;
    switch (setup.bRequest) {
    case kGetDescriptor: return in ? GetDescriptor(setup) : Stall();
    case kSetAddress: address = static_cast<uint8_t>(setup.wValue); return Ack();
    case kGetConfiguration: return in ? Ack({configuration}) : Stall();
    case kSetConfiguration: return in ? Stall() : SetConfiguration(setup.wValue);
    case kGetInterface: {
        if (!in || configuration == 0)
            return Stall();
        auto selected = alternates.find(static_cast<uint8_t>(setup.wIndex));
        return Ack({selected == alternates.end() ? uint8_t(0) : selected->second});
    }
    case kSetInterface: return in ? Stall() : SetInterface(setup);
    case kGetStatus: {
        if (!in)
            return Stall();
        uint8_t halt = recipient == kRecipientEndpoint && halted.count(static_cast<uint8_t>(setup.wIndex)) ? 1 : 0;
        return Ack({halt, 0});
    }
    case kClearFeature:
    case kSetFeature:
        if (in || recipient != kRecipientEndpoint || setup.wValue != kFeatureEndpointHalt)
            return Stall();
        return EndpointFeature(setup, setup.bRequest == kSetFeature);
    default: return Stall();
    }
}

ControlReply TmcDevice::GetDescriptor(const SetupPacket& setup) const
{
    const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.wValue);
    switch (type) {
    case kDeviceDescriptor: {
        DeviceDescriptor device{sizeof(DeviceDescriptor),
                                kDeviceDescriptor,
                                kUsb20,
                                0,
                                0,
                                0,
                                kControlPacketSize,
                                config.vendorId,
                                config.productId,
                                config.bcdDevice,
                                kManufacturerString,
                                kProductString,
                                kSerialNumberString,
                                1};
        return Ack(DescriptorBytes(device));
    }
    case kConfigurationDescriptor:
        if (index != 0)
            return Stall();
        return Ack(faults.servedConfiguration ? *faults.servedConfiguration : configurationBytes);
    case kStringDescriptor:
        switch (index) {
        case 0: return Ack(LanguageDescriptor());
        case kManufacturerString: return Ack(StringDescriptor(config.manufacturer));
        case kProductString: return Ack(StringDescriptor(config.product));
        case kSerialNumberString: return Ack(StringDescriptor(config.serialNumber));
        default: return Stall();
        }
    default: return Stall();
    }
}

ControlReply TmcDevice::SetConfiguration(uint16_t value)
{
    // All 16 bits are compared before the cast below, so 0x0101 is not taken for configuration 1.
    // Selecting the current value again is accepted and also resets the function.
    if (value != 0 && value != layout.configurationValue)
        return Stall();
    configuration = static_cast<uint8_t>(value);
    alternates.clear();
    ResetFunctionLocked();
    return Ack();
}

ControlReply TmcDevice::SetInterface(const SetupPacket& setup)
{
    if (configuration == 0)
        return Stall();
    for (const InterfaceLayout& interface : layout.interfaces) {
        // Only pairs found in the layout are stored, so FindEndpoint always has a matching
        // interface entry for a selected alternate.
        if (interface.number == setup.wIndex && interface.alternate == setup.wValue) {
            alternates[interface.number] = interface.alternate;
            return Ack();
        }
    }
    return Stall();
}

ControlReply TmcDevice::EndpointFeature(const SetupPacket& setup, bool halt)
{
    const uint8_t endpoint = static_cast<uint8_t>(setup.wIndex);
    if ((endpoint & ~kEndpointDirectionIn) == 0)
        return Ack();  // the default pipe has no halt to keep
    if (configuration == 0 || FindEndpoint(endpoint) == nullptr)
        return Stall();
    if (halt) {
        HaltLocked(endpoint);
        return Ack();
    }
    // Erasing an address that is not halted does no harm. Answers already queued for an IN
    // endpoint are kept.
    halted.erase(endpoint);
    // USBTMC 1.0 4.1.1: after a Bulk-OUT halt the device discards the
    // message it was receiving.
    if (endpoint == bulkOut) {
        commandText.clear();
        commandTooLong = false;
    }
    return Ack();
}

OutStatus TmcDevice::DataOut(uint8_t endpointAddress, std::span<const uint8_t> transfer, Milliseconds now)
{
    Call call(*this);
    if (!AdvanceLocked(now))
        return OutStatus::Gone;
    // While not configured, the lookup is skipped and the transfer stalls. TakeStall comes after
    // this check, so a transfer to a wrong address does not use up a fault.
    const EndpointLayout* endpoint = configuration != 0 ? FindEndpoint(endpointAddress) : nullptr;
    if (endpoint == nullptr || IsInEndpoint(endpointAddress))
        return OutStatus::Stall;
    if (TakeStall(endpointAddress))
        return OutStatus::Stall;
    if (endpointAddress != bulkOut)
        return OutStatus::Ack;  // another interface's endpoint takes and drops data
    OutStatus status = BulkOutMessage(transfer, now);
    // AdvanceLocked made its check before this message was handled, so it is repeated.
    CheckServiceRequest();
    return status;
}

InPacket TmcDevice::DataIn(uint8_t endpointAddress, Milliseconds now)
{
    Call call(*this);
    if (!AdvanceLocked(now))
        return {PacketStatus::Gone, {}};
    const EndpointLayout* endpoint = configuration != 0 ? FindEndpoint(endpointAddress) : nullptr;
    if (endpoint == nullptr || !IsInEndpoint(endpointAddress))
        return {PacketStatus::Stall, {}};
    if (TakeStall(endpointAddress))
        return {PacketStatus::Stall, {}};
    // An IN endpoint that belongs to another interface keeps this Nak, as it has no data source
    // here.
    InPacket packet{PacketStatus::Nak, {}};
    if (endpointAddress == bulkIn)
        packet = BulkInPacket();
    else if (endpointAddress == interruptIn)
        packet = InterruptPacket();
    // If fetching the packet made the device vanish, its queues have just been cleared and must
    // stay empty.
    if (attached)
        CheckServiceRequest();
    return packet;
}

}  // namespace usbsim
