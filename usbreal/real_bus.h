// The host's second USB bus: the real devices libusb finds, each USBTMC one
// (an interface of class 0xFE, subclass 0x03) reported to the PnP manager
// as the platform's hub would, with the same IDs, installation and split of
// a composite device (host/usb) as on the simulated bus, so that the driver
// binds it unchanged.
//
//   usbreal::RealUsbBus bus;                        // libusb, its event thread, hot-plug or a scan
//   bus.WaitForDevices(1, timeout);                 // arrivals happen on the bus's hub thread
//   for (const usbreal::RealDevice& d : bus.Devices()) ...
//   // destruction: every device unplugged, the threads stopped and joined
//
// Threads: one libusb event thread (a host thread at PASSIVE_LEVEL; every
// transfer callback and hot-plug callback runs on it and only queues work),
// and a hub thread that opens arriving devices, reads them, creates their
// PDOs and reports arrivals and departures. Both need the host's real clock:
// the event thread waits in the operating system, not in the host.
#pragma once

#include "host/io/host_io.h"
#include "host/usb/generic_parent.h"
#include "usbreal/real_port.h"

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace usbreal {

// What `--usb` picks: VID:PID, VID:PID:SERIAL or BUS:ADDR (any when empty).
struct DeviceFilter {
    std::optional<uint16_t> vendorId, productId;
    std::optional<std::string> serialNumber;
    std::optional<uint8_t> busNumber, deviceAddress;
};

// An instrument as `zorvport ports` lists it.
struct InstrumentInfo {
    DeviceLocation location;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serialNumber, manufacturer, product;  // empty when unreadable
    std::string openError;                            // why it cannot be opened (with a hint); empty: it can
};

struct RealDevice {
    std::shared_ptr<RealPort> port;
    PDEVICE_OBJECT pdo = nullptr;  // null when it did not arrive
    host::Arrival arrival = host::Arrival::NoDriver;
    std::u16string instancePath;
    InstrumentInfo info;
};

struct RealBusOptions {
    DeviceFilter filter;
    // Hot-plug where libusb offers it; otherwise (or when false) a scan
    // every scanPeriodMs.
    bool hotplug = true;
    unsigned scanPeriodMs = 1000;
};

class RealUsbBus {
public:
    explicit RealUsbBus(const RealBusOptions& options = {});
    ~RealUsbBus();
    RealUsbBus(const RealUsbBus&) = delete;
    RealUsbBus& operator=(const RealUsbBus&) = delete;

    // libusb_init's result: LIBUSB_SUCCESS, or the bus serves nothing.
    int InitStatus() const { return mInitStatus; }
    bool UsesHotplug() const { return mHotplug; }
    // Devices that arrived and have not left, in arrival order.
    std::vector<RealDevice> Devices() const;
    // Instruments the filter matched but that could not be served (access
    // refused, kernel driver not detachable), with the reason.
    std::vector<InstrumentInfo> Refused() const;
    // Waits until count devices are present (or, with count 0, none is);
    // false on time-out.
    bool WaitForDevices(size_t count, unsigned timeoutMs) const;
    // Departures and arrivals counted since the bus started.
    size_t Departures() const;

private:
    struct Job {
        bool arrival = true;
        libusb_device* device = nullptr;  // referenced
    };

    static int LIBUSB_CALL HotplugCallback(libusb_context*, libusb_device*, libusb_hotplug_event, void*);
    void Queue(bool arrival, libusb_device* device);
    void EventThread();
    void HubThread();
    void Arrive(libusb_device* device);
    void Depart(libusb_device* device);
    void Scan();

    const RealBusOptions mOptions;
    libusb_context* mContext = nullptr;
    int mInitStatus = LIBUSB_ERROR_OTHER;
    bool mHotplug = false;
    libusb_hotplug_callback_handle mHotplugHandle = 0;
    PKTHREAD mEventThread = nullptr;
    PKTHREAD mHubThread = nullptr;
    std::atomic<bool> mStopEvents{false};  // set once, then the event handler is interrupted

    KEVENT mHubWake;
    mutable std::mutex mMutex;  // guards the fields below; never held while a driver runs
    mutable std::condition_variable mChanged;
    std::deque<Job> mJobs;
    bool mStopping = false;
    struct Present {
        libusb_device* device;
        RealDevice plugged;
    };
    std::vector<Present> mPresent;
    std::vector<InstrumentInfo> mRefused;
    // Held by the hub thread from the first composite device on.
    std::shared_ptr<host::usb::GenericParentUse> mGenericParent;
    size_t mDepartures = 0;
};

// Every USBTMC instrument this machine offers, with what can be read of it
// without claiming it.
std::vector<InstrumentInfo> ListInstruments(std::string* error);

// The hint shown with a device the user may not open.
std::string AccessHint(const DeviceLocation& location);

bool Matches(const DeviceFilter& filter, const InstrumentInfo& info);

}  // namespace usbreal
