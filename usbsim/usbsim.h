// The simulated USB bus as tests and tools use it: a bus (one root hub) to
// plug devices into, each device on a port whose PDO the bus drives, the
// URB trace of the whole bus, and the arrival helpers (COM port arbiter).
//
//   usbsim::UsbBus bus;
//   auto instrument = std::make_shared<usbsim::TmcDevice>(usbsim::TmcDeviceConfig{});
//   usbsim::PluggedDevice plugged = bus.Plug(instrument);   // enumeration, device node, install, PnP arrival
//   plugged.port->PlanOutcome(...);                         // test hooks, bus_port.h
//   bus.Unplug(plugged);                                     // surprise removal, then removal
//   bus.WritePcap("trace.pcap");                            // or streamed as it happens: SetTraceDefaults
//
// Plug and Unplug run at PASSIVE_LEVEL on a host thread. A device that
// detaches by itself is unplugged by the bus's hub thread.
#pragma once

#include "host/io/host_io.h"
#include "host/usb/generic_parent.h"
#include "usbsim/arrival.h"
#include "usbsim/bus_hooks.h"
#include "usbsim/bus_port.h"
#include "usbsim/bus_trace.h"
#include "usbsim/usb_device.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace usbsim {

struct PlugOptions {
    CompletionMode completion = CompletionMode::Seeded;
    std::optional<uint8_t> port;     // the hub port; the lowest free one when unset
    bool unplugWhenDetached = true;  // a device that detaches by itself is unplugged
    bool timing = false;             // the bus timing model (bus_timing.h); off: zero time on the wire
    // Called once the port exists and before the PnP manager learns of the
    // device: the place for plans that must reach the driver's start.
    std::function<void(BusPort&)> beforeArrival;
};

struct PluggedDevice {
    std::shared_ptr<BusPort> port;
    PDEVICE_OBJECT pdo = nullptr;      // null when enumeration failed; deleted after its removal
    NTSTATUS status = STATUS_SUCCESS;  // enumeration; STATUS_OBJECT_NAME_COLLISION when the instance is present already
    host::Arrival arrival = host::Arrival::NoDriver;
    std::u16string instancePath;
};

class UsbBus {
public:
    explicit UsbBus(uint16_t busNumber = 1);
    // Unplugs every device still plugged and stops the hub thread.
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    PluggedDevice Plug(std::shared_ptr<UsbDevice> device, const PlugOptions& options = {});
    // The device leaves: its requests fail with USBD_STATUS_DEVICE_GONE, the
    // stack gets IRP_MN_SURPRISE_REMOVAL and, once no file is open on it,
    // IRP_MN_REMOVE_DEVICE. Unplugging twice does nothing more.
    void Unplug(const PluggedDevice& device);
    void Unplug(const std::shared_ptr<BusPort>& port);

    UrbTrace& Trace() { return *mTrace; }
    uint16_t BusNumber() const { return mBusNumber; }
    bool WritePcap(const std::string& path) const { return mTrace->WritePcap(path, mBusNumber); }
    // Whether the stream the trace defaults named opened (true when none did).
    bool StreamOpened() const { return mStreamOpened; }

private:
    // Shared with the ports' detach callbacks, which may outlive the bus.
    struct Hub {
        std::mutex mutex;  // guards jobs and stopping
        std::deque<std::weak_ptr<BusPort>> jobs;
        bool stopping = false;
        KEVENT wake;
    };
    struct Slot {
        std::shared_ptr<BusPort> port;
        bool unplugged = false;
    };

    void HubThread();
    uint8_t FreePortLocked(const std::optional<uint8_t>& wanted) const;

    const uint16_t mBusNumber;
    const std::shared_ptr<UrbTrace> mTrace;
    const std::shared_ptr<Hub> mHub;
    bool mStreamOpened = true;
    PKTHREAD mHubThread = nullptr;
    std::mutex mMutex;  // guards the slots and the address counter; never held while a driver runs
    std::vector<Slot> mSlots;
    uint8_t mNextAddress = 1;
    // Loaded at the first composite device, kept until the bus goes.
    std::shared_ptr<host::usb::GenericParentUse> mGenericParent;
};

}  // namespace usbsim
