#include "usbreal/testbed/virtual_usb.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace usbreal::testbed {

namespace {

constexpr unsigned kUsbDeviceMajor = 189;

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

// The device in umockdev's record format: the sysfs attributes libusb reads
// (the descriptors among them), the udev properties, the node.
std::string SysfsRecord(const VirtualDevice& d, const UsbdevfsDevice& device, bool high)
{
    const std::vector<uint8_t>& descriptor = device.DeviceDescriptor();
    std::vector<uint8_t> descriptors = descriptor;
    descriptors.insert(descriptors.end(), device.ConfigurationDescriptor().begin(),
                       device.ConfigurationDescriptor().end());
    char text[2048];
    std::snprintf(text, sizeof text,
                  "P: %s\nN: %s\nE: DEVNAME=/dev/%s\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: DRIVER=usb\n"
                  "E: BUSNUM=%03u\nE: DEVNUM=%03u\n"
                  "A: busnum=%u\\n\nA: devnum=%u\\n\nA: dev=%u:%u\\n\nA: speed=%u\\n\n"
                  "A: bConfigurationValue=%u\\n\nA: bNumConfigurations=1\\n\n"
                  "A: idVendor=%02x%02x\\n\nA: idProduct=%02x%02x\\n\nH: descriptors=%s\n",
                  d.sysPath.substr(4).c_str(), d.node.substr(5).c_str(), d.node.substr(5).c_str(), d.busNumber,
                  d.address, d.busNumber, d.address, kUsbDeviceMajor, (d.busNumber - 1) * 128 + d.address - 1,
                  high ? 480 : 12, device.Configuration(), descriptor[9], descriptor[8], descriptor[11], descriptor[10],
                  Hex(descriptors).c_str());
    return text;
}

}  // namespace

bool VirtualUsb::Available()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

VirtualUsb::VirtualUsb() : mTestbed(umockdev_testbed_new())
{
    gchar* root = umockdev_testbed_get_root_dir(mTestbed);
    mRoot = root;
    g_free(root);
}

VirtualUsb::~VirtualUsb()
{
    std::vector<VirtualDevice> plugged = mPlugged;
    for (VirtualDevice& d : plugged) {
        Unplug(d);
    }
    g_object_unref(mTestbed);
}

VirtualDevice VirtualUsb::Plug(std::shared_ptr<usbsim::UsbDevice> device, NodeReadiness readiness)
{
    VirtualDevice d;
    d.portNumber = mNextPort++;
    d.address = mNextAddress++;
    d.sysPath = "/sys/devices/usb1/1-" + std::to_string(d.portNumber);
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", d.busNumber, d.address);
    d.node = node;
    const bool high = device->DeviceSpeed() == usbsim::Speed::High;
    d.device = std::make_shared<UsbdevfsDevice>(std::move(device), d.address);

    // The calls are answered before the device exists: adding it may
    // announce it at once.
    umockdev_testbed_attach_ioctl(mTestbed, d.node.c_str(), d.device->Handler(), nullptr);
    umockdev_testbed_add_from_string(mTestbed, SysfsRecord(d, *d.device, high).c_str(), nullptr);
    if (readiness == NodeReadiness::Fifo) {
        // The node becomes a FIFO that the device keeps full while nothing can be reaped.
        const std::string path = mRoot + d.node;
        unlink(path.c_str());
        mkfifo(path.c_str(), 0666);
        d.fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        d.device->SetReadinessFifo(d.fifo);
    }
    umockdev_testbed_uevent(mTestbed, d.sysPath.c_str(), "add");
    mPlugged.push_back(d);
    return d;
}

void VirtualUsb::Unplug(VirtualDevice& device)
{
    const auto found = std::find_if(mPlugged.begin(), mPlugged.end(),
                                    [&](const VirtualDevice& d) { return d.sysPath == device.sysPath; });
    if (found == mPlugged.end()) {
        return;
    }
    device.device->Vanish();
    umockdev_testbed_uevent(mTestbed, device.sysPath.c_str(), "remove");
    umockdev_testbed_detach_ioctl(mTestbed, device.node.c_str(), nullptr);
    umockdev_testbed_remove_device(mTestbed, device.sysPath.c_str());
    if (found->fifo >= 0) {
        close(found->fifo);
    }
    mPlugged.erase(found);
}

}  // namespace usbreal::testbed
