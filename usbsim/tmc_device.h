// The simulated USBTMC instrument of subclass USB488 as a UsbDevice: its
// descriptors and standard requests (tmc_device.cpp), the USBTMC device side
// on the bulk and interrupt endpoints and the class requests (tmc_class.cpp),
// with the SCPI instrument behind it and the fault hooks of faults.h.
//
// A bus drives it as a host controller would: Attach, then the enumeration
// (GET_DESCRIPTOR, SET_ADDRESS, SET_CONFIGURATION; every endpoint but the
// default pipe stalls while the device is not configured, SET_INTERFACE for
// a non-zero alternate setting), a pipe reset as CLEAR_FEATURE(ENDPOINT_HALT),
// each OUT request block as one DataOut, an IN request block as DataIn calls
// until a short packet or a full buffer, and Service at NextEventMs.
//
// Concurrency: one mutex guards the whole device and is held for the length
// of each call; listener callbacks are made after it is released.
#pragma once

#include "host/core/lean_lock.h"
#include "usbsim/bulk_in_queue.h"
#include "usbsim/descriptors.h"
#include "usbsim/faults.h"
#include "usbsim/scpi_instrument.h"
#include "usbsim/tmc_wire.h"
#include "usbsim/usb_device.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace usbsim {

struct TmcDeviceConfig {
    uint16_t vendorId = 0x5A56;
    uint16_t productId = 0x0488;
    uint16_t bcdDevice = 0x0100;
    std::string manufacturer = "Zorvsim";
    std::string product = "USB488 Simulated Instrument";
    std::string serialNumber = "ZS000001";
    std::string firmware = "1.0";
    DescriptorOptions descriptors;
    // Replaces the layout made from descriptors (speed still comes from there).
    std::optional<ConfigurationLayout> configuration;
    uint64_t seed = 1;  // the binary block's pattern
};

// String descriptor indexes of the device descriptor.
inline constexpr uint8_t kManufacturerString = 1;
inline constexpr uint8_t kProductString = 2;
inline constexpr uint8_t kSerialNumberString = 3;

class TmcDevice final : public UsbDevice {
public:
    explicit TmcDevice(TmcDeviceConfig config);

    Speed DeviceSpeed() const override { return config.descriptors.speed; }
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

    template <typename Edit>
    void EditFaults(Edit&& edit)
    {
        std::lock_guard guard(mutex);
        edit(faults);
    }
    // A DEV_DEP_MSG_IN with EOM that no REQUEST_DEV_DEP_MSG_IN asked for,
    // queued behind what the Bulk-IN FIFO holds, with the last request's tag.
    void SendUnaskedAnswer(std::string_view payload);
    // The program messages received whole (up to EOM) and executed, oldest
    // first: the last kCommandLogLength of them, across unplugging.
    std::vector<std::string> ReceivedCommands() const
    {
        std::lock_guard guard(mutex);
        return {commandLog.begin(), commandLog.end()};
    }
    static constexpr size_t kCommandLogLength = 256;

    const TmcDeviceConfig& Config() const { return config; }
    const std::vector<uint8_t>& ConfigurationBytes() const { return configurationBytes; }
    bool Configured() const;
    uint8_t StatusByte() const;
    // The instrument's endpoints: the first bulk OUT, bulk IN and interrupt
    // IN of its interface (0 when there is none).
    uint8_t BulkOutEndpoint() const { return bulkOut; }
    uint8_t BulkInEndpoint() const { return bulkIn; }
    uint8_t InterruptInEndpoint() const { return interruptIn; }

private:
    class Call;  // holds the lock for one call and delivers listener notices after it

    struct Notices {
        std::set<uint8_t> ready;
        bool detached = false;
    };

    struct AnswerRequest {
        uint8_t bTag;
        uint32_t transferSize;
        Milliseconds readyAt;
    };

    struct Abort {
        bool active = false;
        uint8_t bTag = 0;
        uint32_t payloadSent = 0;  // message bytes of the aborted transfer the host has had
    };

    // tmc_device.cpp: the USB device.
    void PowerOnLocked();
    void ResetFunctionLocked();
    void VanishLocked();
    bool AdvanceLocked(Milliseconds now);  // false when the device has gone
    bool TakeStall(uint8_t endpointAddress);
    const EndpointLayout* FindEndpoint(uint8_t endpointAddress) const;
    ControlReply StandardRequest(const SetupPacket& setup);
    ControlReply GetDescriptor(const SetupPacket& setup) const;
    ControlReply SetConfiguration(uint16_t value);
    ControlReply SetInterface(const SetupPacket& setup);
    ControlReply EndpointFeature(const SetupPacket& setup, bool halt);

    // tmc_class.cpp: the USBTMC function.
    ControlReply ClassRequest(const SetupPacket& setup);
    ControlReply InterfaceClassRequest(const SetupPacket& setup);
    ControlReply InitiateAbortBulkIn(uint8_t bTag);
    ControlReply CheckAbortBulkInStatus();
    ControlReply ReadStatusByte(uint8_t bTag);
    ControlReply Capabilities() const;
    OutStatus BulkOutMessage(std::span<const uint8_t> transfer, Milliseconds now);
    void CommandMessage(const tmc::BulkHeader& header, std::span<const uint8_t> payload);
    void BuildDueAnswers(Milliseconds now);
    void BuildAnswer(const AnswerRequest& request);
    void QueueAnswer(uint8_t bTag, std::vector<uint8_t> transfer, bool end);
    void FloodLocked();
    InPacket BulkInPacket();
    InPacket InterruptPacket();
    void CheckServiceRequest();
    void HaltLocked(uint8_t endpointAddress) { halted.insert(endpointAddress); }

    const TmcDeviceConfig config;
    const ConfigurationLayout layout;
    const std::vector<uint8_t> configurationBytes;
    uint8_t bulkOut = 0;
    uint8_t bulkIn = 0;
    uint8_t interruptIn = 0;
    uint8_t instrumentInterface = 0;

    mutable host::LeanLock mutex;  // guards everything below
    DeviceListener* listener = nullptr;
    Notices notices;
    Faults faults;
    bool attached = false;
    uint8_t address = 0;
    uint8_t configuration = 0;              // bConfigurationValue in use, 0 = not configured
    std::map<uint8_t, uint8_t> alternates;  // interface number -> alternate setting
    std::set<uint8_t> halted;
    scpi::Instrument instrument;
    std::vector<uint8_t> commandText;  // DEV_DEP_MSG_OUT payload up to EOM
    std::deque<std::string> commandLog;
    bool commandTooLong = false;
    std::deque<AnswerRequest> answerRequests;  // accepted, answer not yet built
    AnswerRequest lastAnswerRequest{};         // the latest accepted, for answers nobody asked for
    bool emptyEndOwed = false;                 // endInEmptyPart: a response ended without EOM
    uint64_t floodBytes = 0;                   // of the flood's text so far
    BulkInQueue bulkInQueue;
    std::deque<tmc::Notification> interruptQueue;
    Abort abort;
};

}  // namespace usbsim
