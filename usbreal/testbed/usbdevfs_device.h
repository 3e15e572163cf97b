// A simulated USB device (usbsim::UsbDevice, e.g. the USB488 instrument)
// behind a usbdevfs node of umockdev's test bed: it answers the usbdevfs
// ioctls libusb makes as the kernel's USB core and host controller would,
// through umockdev's interactive ioctl handler.
//
//   control:      SUBMITURB of a control URB, CLEAR_HALT, SETCONFIGURATION,
//                 SETINTERFACE, each a call of the device's Control
//   bulk, interrupt: SUBMITURB; OUT URBs are one DataOut each, IN URBs are
//                 filled packet by packet until a short or zero-length
//                 packet or a full buffer, and wait while the device NAKs
//   REAPURB(NDELAY), DISCARDURB: in completion order; a discarded URB
//                 completes with -ENOENT
//   CLAIMINTERFACE, RELEASEINTERFACE, GETDRIVER, IOCTL(DISCONNECT/CONNECT):
//                 each interface starts bound to a kernel driver, which must
//                 be disconnected before the interface can be claimed
//
// Readiness: umockdev's node is a file that always polls ready and its
// preload library does not wrap poll, so an event loop on it would spin.
// The test bed makes the node a FIFO instead (SetReadinessFifo): this device
// keeps it full (not writable, so no POLLOUT) while nothing can be reaped,
// and drains one page (POLLOUT) as soon as a URB completes, as the kernel
// signals a reapable URB.
//
// Vanish: every URB in flight completes with -ENODEV and every later call
// answers ENODEV, as after a disconnect.
//
// Threads: umockdev calls the handler on its own thread; the device's time-
// driven work runs on a clock thread of this class; the test may edit the
// device's faults from its own (then call Kick). One mutex guards it all and
// every call into the device is made with it held.
#pragma once

#include "usbsim/usb_device.h"

#include <umockdev.h>

#include <chrono>
#include <optional>
#include <span>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace usbreal::testbed {

struct UsbdevfsCounts {
    unsigned setConfigurations = 0;
    unsigned claims = 0;
    unsigned releases = 0;
    unsigned driverDisconnects = 0;  // the kernel's driver detached
    unsigned driverConnects = 0;     // and attached again
    unsigned clearHalts = 0;
    unsigned submits = 0;
    unsigned discards = 0;
    unsigned emptyReaps = 0;  // reaps that found nothing (EAGAIN)
    unsigned ioctls = 0;
};

class UsbdevfsDevice final : private usbsim::DeviceListener {
public:
    // The device is attached, addressed and configured with its first
    // configuration, as the kernel leaves a device it enumerated; each of
    // its interfaces is bound to kernelDriver.
    UsbdevfsDevice(std::shared_ptr<usbsim::UsbDevice> device, uint8_t address, std::string kernelDriver = "usbtmc");
    ~UsbdevfsDevice() override;
    UsbdevfsDevice(const UsbdevfsDevice&) = delete;
    UsbdevfsDevice& operator=(const UsbdevfsDevice&) = delete;

    UMockdevIoctlBase* Handler() const { return mHandler; }
    // The write end of the node's FIFO (opened non-blocking): filled now.
    void SetReadinessFifo(int fd);
    void Vanish();
    // The kernel's driver refuses to let go of its interfaces (EPERM).
    void KeepKernelDriver(bool keep);
    // The device may have something new (the test changed its faults).
    void Kick();

    UsbdevfsCounts Counts() const;
    bool KernelDriverBound(uint8_t interface) const;
    uint8_t Configuration() const;
    const std::vector<uint8_t>& ConfigurationDescriptor() const { return mConfiguration; }
    const std::vector<uint8_t>& DeviceDescriptor() const { return mDeviceDescriptor; }
    usbsim::UsbDevice& Device() { return *mDevice; }

private:
    struct Urb {
        UMockdevIoctlData* data = nullptr;    // the client's struct usbdevfs_urb (referenced)
        UMockdevIoctlData* buffer = nullptr;  // its buffer (owned by data)
        uint8_t type = 0;
        uint8_t endpoint = 0;
        int length = 0;
        int actual = 0;
        int status = 0;
        bool answered = false;  // a control URB whose answer is due later
        uint64_t dueMs = 0;
    };

    static gboolean HandleIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
    void Handle(UMockdevIoctlClient* client);
    // Each returns the ioctl's result (-1 with *error set on failure).
    long SubmitLocked(UMockdevIoctlData* arg, int* error);
    long ReapLocked(UMockdevIoctlData* arg, int* error);
    long DiscardLocked(UMockdevIoctlData* arg, int* error);
    long ControlLocked(const usbsim::SetupPacket& setup, std::span<const uint8_t> out, std::vector<uint8_t>* in,
                       int* error);
    void ControlUrbLocked(Urb& urb);
    void OutUrbLocked(Urb& urb);
    void PumpLocked();
    bool FillLocked(Urb& urb);  // true when the URB has finished
    void CompleteLocked(Urb urb);
    void VanishLocked();
    void SetReadyLocked(bool ready);
    uint16_t PacketSize(uint8_t endpoint) const;
    uint64_t NowMs() const;
    void ClockThread();

    // DeviceListener: called inside device calls, with mMutex held.
    void InReady(uint8_t endpointAddress) override {}
    void Detached() override { mDetachedBySelf = true; }

    const std::shared_ptr<usbsim::UsbDevice> mDevice;
    const std::string mKernelDriver;
    UMockdevIoctlBase* mHandler = nullptr;
    std::vector<uint8_t> mDeviceDescriptor;
    std::vector<uint8_t> mConfiguration;
    std::map<uint8_t, uint16_t> mPacketSizes;
    const std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();

    mutable std::mutex mMutex;  // guards everything below
    std::condition_variable mWake;
    bool mStopping = false;
    bool mGone = false;
    bool mDetachedBySelf = false;
    bool mKeepDriver = false;
    int mFifo = -1;
    bool mReady = false;  // the FIFO has a free page
    uint8_t mConfigurationValue = 0;
    std::set<uint8_t> mInterfaces;
    std::set<uint8_t> mBound;    // interfaces the kernel's driver holds
    std::set<uint8_t> mClaimed;  // interfaces the client claimed
    std::deque<Urb> mInFlight;   // in submission order
    std::deque<Urb> mCompleted;  // in completion order
    UsbdevfsCounts mCounts;
    std::thread mClock;
};

}  // namespace usbreal::testbed
