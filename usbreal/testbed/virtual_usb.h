// umockdev's test bed as the machine's USB: simulated devices plugged in as
// real ones (a sysfs device, a usbdevfs node answered by UsbdevfsDevice, an
// "add" uevent) that libusb finds, opens and hot-plugs. Needs the process to
// run under umockdev's preload library (umockdev-wrapper, or LD_PRELOAD=
// libumockdev-preload.so.0); Available says whether it does.
//
//   usbreal::testbed::VirtualUsb usb;
//   auto plugged = usb.Plug(std::make_shared<usbsim::TmcDevice>(config));
//   ...                                            // libusb sees /dev/bus/usb/001/002
//   usb.Unplug(plugged);                           // URBs in flight fail, "remove" uevent
#pragma once

#include "usbreal/testbed/usbdevfs_device.h"

#include <umockdev.h>

#include <memory>
#include <string>
#include <vector>

namespace usbreal::testbed {

struct VirtualDevice {
    std::shared_ptr<UsbdevfsDevice> device;
    std::string sysPath;  // /sys/devices/usb1/1-N
    std::string node;     // /dev/bus/usb/001/AAA
    uint8_t busNumber = 1;
    uint8_t portNumber = 0;
    uint8_t address = 0;
    int fifo = -1;  // the node's readiness FIFO, as this process holds it
};

// What the node's poll says: the FIFO the device keeps full while nothing
// can be reaped, or umockdev's own file, always ready (an event loop on it
// spins; kept to show what the FIFO saves).
enum class NodeReadiness { Fifo, AlwaysReady };

class VirtualUsb {
public:
    VirtualUsb();
    ~VirtualUsb();  // unplugs what is still plugged
    VirtualUsb(const VirtualUsb&) = delete;
    VirtualUsb& operator=(const VirtualUsb&) = delete;

    static bool Available();

    // Plugs the device into the next hub port with the next address.
    VirtualDevice Plug(std::shared_ptr<usbsim::UsbDevice> device, NodeReadiness readiness = NodeReadiness::Fifo);
    // The device vanishes (URBs in flight fail with ENODEV), then leaves
    // sysfs with a "remove" uevent. Twice does nothing more.
    void Unplug(VirtualDevice& device);

private:
    UMockdevTestbed* mTestbed = nullptr;
    std::string mRoot;
    uint8_t mNextPort = 1;
    uint8_t mNextAddress = 2;
    std::vector<VirtualDevice> mPlugged;
};

}  // namespace usbreal::testbed
