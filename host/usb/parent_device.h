// The generic parent's inner parts: what the parent device learnt from the
// device and shares with its children, the parent's device object, and the
// children's PDO behaviour. generic_parent.h says what they do.
#pragma once

#include "host/io/host_io.h"
#include "host/usb/generic_parent.h"
#include "host/usb/usb_ids.h"
#include "platform/wdk.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace host::usb {

// Written by the parent's first start (before any child exists), read-only
// afterwards, except for lower, which the parent's removal clears.
struct ParentShared {
    std::atomic<PDEVICE_OBJECT> lower{nullptr};  // the parent's next-lower device: the device's PDO
    USB_DEVICE_DESCRIPTOR device{};
    std::vector<uint8_t> configuration;  // the device's whole set
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    // The selection of each interface (alternate setting 0), by interface
    // number: a USBD_INTERFACE_INFORMATION with its pipes, as the bus filled it.
    std::map<uint8_t, std::vector<uint8_t>> selected;
};

// The PDO of one function.
class FunctionPdo final : public host::BusDevice {
public:
    FunctionPdo(std::shared_ptr<ParentShared> parent, const UsbFunction& function);

    void QueryCapabilities(DEVICE_CAPABILITIES& capabilities) override;
    NTSTATUS InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) override;

private:
    NTSTATUS ConfigurationDescriptor(PIRP irp, URB* urb);
    NTSTATUS SelectConfiguration(PIRP irp, URB* urb);
    NTSTATUS PassDown(PIRP irp);

    const std::shared_ptr<ParentShared> mParent;
    const UsbFunction mFunction;
    const std::vector<uint8_t> mConfiguration;  // the set as this function's driver sees it
};

// The installer of function nodes, set by the first use.
NodeInstaller FunctionInstaller();

NTSTATUS GenericParentEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace host::usb
