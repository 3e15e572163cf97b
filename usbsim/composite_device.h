// A composite device: one USB device made of functions that are devices of
// their own behind one address. The composite answers the device's standard
// requests (descriptors, address, configuration) and hands every request of
// an interface or endpoint, and every packet, to the function that owns it;
// SET_ADDRESS and SET_CONFIGURATION reach every function too, so that each
// is configured with the device.
//
// The instruments of the tests are made here: a USBTMC function beside a
// vendor interface, before a mass-storage interface, twice in one device,
// and inside an interface association next to a CDC function.
//
// Concurrency: the bus serialises its calls into a device; the composite's
// own fields have a mutex of their own, never held while a function is called.
#pragma once

#include "usbsim/descriptors.h"
#include "usbsim/tmc_device.h"
#include "usbsim/usb_device.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace usbsim {

struct CompositeFunction {
    std::shared_ptr<UsbDevice> device;  // serves the interfaces and endpoints of these descriptors
    // Its part of the configuration set: interface, class-specific and
    // endpoint descriptors, without a configuration descriptor.
    std::vector<uint8_t> descriptors;
    // An interface association descriptor ahead of them, with this function triple.
    std::optional<std::array<uint8_t, 3>> association;
};

struct CompositeDeviceConfig {
    uint16_t vendorId = 0x5A56;
    uint16_t productId = 0x0489;
    uint16_t bcdDevice = 0x0100;
    std::array<uint8_t, 3> deviceClass{0, 0, 0};  // EF/02/01 for a device with associations
    std::string manufacturer = "Zorvsim";
    std::string product = "Composite Simulated Instrument";
    std::string serialNumber = "ZC000001";
    Speed speed = Speed::High;
    std::vector<CompositeFunction> functions;
};

class CompositeDevice final : public UsbDevice {
public:
    explicit CompositeDevice(CompositeDeviceConfig config);

    Speed DeviceSpeed() const override { return mConfig.speed; }
    void SetListener(DeviceListener* listener) override;
    void Attach(Milliseconds now) override;
    void Detach() override;
    bool Attached() const override;
    ControlReply Control(const SetupPacket& setup, std::span<const uint8_t> outData, Milliseconds now) override;
    OutStatus DataOut(uint8_t endpointAddress, std::span<const uint8_t> transfer, Milliseconds now) override;
    InPacket DataIn(uint8_t endpointAddress, Milliseconds now) override;
    bool EndpointHalted(uint8_t endpointAddress) const override;
    void Service(Milliseconds now) override;
    std::optional<Milliseconds> NextEventMs() const override;

    const std::vector<uint8_t>& ConfigurationBytes() const { return mConfiguration; }

private:
    ControlReply DeviceRequest(const SetupPacket& setup, std::span<const uint8_t> outData, Milliseconds now);
    ControlReply Descriptor(const SetupPacket& setup) const;
    UsbDevice* OwnerOfInterface(uint8_t number) const;
    UsbDevice* OwnerOfEndpoint(uint8_t address) const;

    const CompositeDeviceConfig mConfig;
    std::vector<uint8_t> mConfiguration;
    std::map<uint8_t, UsbDevice*> mInterfaces;  // interface number -> its function
    std::map<uint8_t, UsbDevice*> mEndpoints;   // endpoint address -> its function

    mutable std::mutex mMutex;  // guards the fields below; a leaf
    bool mAttached = false;
    uint8_t mConfigurationValue = 0;
};

// An interface nothing here drives (a vendor or mass-storage interface): its
// IN endpoints never have data, OUT data is taken and dropped, its class and
// vendor requests stall.
class IdleFunction final : public UsbDevice {
public:
    explicit IdleFunction(Speed speed) : mSpeed(speed) {}
    Speed DeviceSpeed() const override { return mSpeed; }
    void SetListener(DeviceListener*) override {}
    void Attach(Milliseconds) override { mAttached = true; }
    void Detach() override { mAttached = false; }
    bool Attached() const override { return mAttached; }
    ControlReply Control(const SetupPacket& setup, std::span<const uint8_t>, Milliseconds) override;
    OutStatus DataOut(uint8_t, std::span<const uint8_t>, Milliseconds) override;
    InPacket DataIn(uint8_t, Milliseconds) override;
    bool EndpointHalted(uint8_t) const override { return false; }
    void Service(Milliseconds) override {}
    std::optional<Milliseconds> NextEventMs() const override { return std::nullopt; }

private:
    const Speed mSpeed;
    std::atomic<bool> mAttached{false};
};

// The composite instruments of the tests.
enum class CompositeKind : uint8_t {
    VendorThenTmc,       // interface 0 vendor-specific, interface 1 USBTMC
    TmcThenMassStorage,  // interface 0 USBTMC, interface 1 mass storage
    TwoTmc,              // interfaces 0 and 1 each a USBTMC function of its own
    Association,         // EF/02/01: a CDC association (interfaces 0, 1), a USBTMC association (interface 2)
};

struct CompositeInstrument {
    std::shared_ptr<CompositeDevice> device;
    std::vector<std::shared_ptr<TmcDevice>> instruments;  // in interface order
    std::vector<uint8_t> tmcInterfaces;                   // each instrument's interface number
};

// serial: the device's serial number; the instruments are "<serial>-A", "-B".
CompositeInstrument MakeCompositeInstrument(CompositeKind kind, const std::string& serial = "ZC000001");

}  // namespace usbsim
