// The generic parent: the host's inbox driver for composite USB devices, as
// the platform's generic parent driver. It binds a device whose node carries
// USB\COMPOSITE, sits above the device's PDO like any function driver, and
// reaches the device only through request blocks sent down to that PDO. At
// start it reads the device descriptor and the configuration set, selects
// the configuration with every interface, and reports one child PDO per
// function (usb_ids.h: SplitFunctions) as its bus relations; the PnP
// manager then binds each child by the child's own IDs.
//
// A child PDO serves its function's driver (generic_parent_child.cpp):
//   - GET_DESCRIPTOR_FROM_DEVICE of the configuration: the set with only the
//     function's interfaces (FunctionConfiguration), from the parent's copy;
//   - SELECT_CONFIGURATION: answered from the parent's selection for the
//     function's interfaces (handles, pipes; interface numbers the device's
//     own); an unconfigure (no descriptor) succeeds and leaves the device
//     configured, as the other functions still use it;
//   - every other request block (transfers, pipe abort and reset, class and
//     vendor requests, other descriptors) goes down to the device's PDO
//     unchanged, the packet itself passed on.
//
// How a bus back-end plugs in (usbsim/bus_hub.cpp is the first one):
//   1. Each device PDO's behaviour is a host::BusDevice that answers
//      IOCTL_INTERNAL_USB_SUBMIT_URB for the device as a whole (descriptors,
//      SELECT_CONFIGURATION, transfers, pipe and class requests).
//   2. Hold a GenericParentUse (UseGenericParent) while the bus may report
//      devices; the first use loads the driver, the last one unloads it.
//   3. Enumerate the device your own way into an EnumeratedDevice, describe
//      it with host::usb::DescribeDevice, host::CreatePdo the PDO; install
//      the node only when !IsCompositeDevice (the parent node stays a USB
//      device without a function driver's class); then host::Plug.
//      The children appear, are installed with the use's installer and are
//      started inside that Plug.
//   4. When the device leaves, host::Unplug(pdo): the children get their
//      surprise removal and removal (each once its files are closed) before
//      the parent's removal reaches the device's PDO.
#pragma once

#include "host/pnp/devnode.h"

#include <functional>
#include <memory>

namespace host::usb {

// The service of the generic parent, installed for kCompositeId (usb_ids.h).
inline constexpr char16_t kGenericParentService[] = u"UsbGenericParent";

// Installs a function's node the first time it appears (a class installer:
// driver key, values in the hardware key), before the PnP manager looks for
// its driver.
using NodeInstaller = std::function<void(DevNode*)>;

class GenericParentUse;

// Loads the generic parent for as long as a returned use lives (shared by
// every holder; the first holder's installer serves all). PASSIVE_LEVEL, on
// a host thread.
std::shared_ptr<GenericParentUse> UseGenericParent(NodeInstaller installer);

}  // namespace host::usb
