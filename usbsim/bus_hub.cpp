// The root hub: ports, device addresses, arrival (enumeration, device node,
// install, PnP) and departure, and the hub thread that reports devices which
// left by themselves.
#include "usbsim/usbsim.h"

#include "host/core/host.h"
#include "host/pnp/devnode.h"
#include "host/usb/generic_parent.h"

#include <algorithm>

namespace usbsim {

namespace {

// USB addresses are seven bits wide and 0 belongs to a device not yet given one, which leaves 1 to
// 127.
constexpr uint8_t kLastDeviceAddress = 127;

}  // namespace

UsbBus::UsbBus(uint16_t busNumber)
    : mBusNumber(busNumber), mTrace(std::make_shared<UrbTrace>()), mHub(std::make_shared<Hub>())
{
    KeInitializeEvent(&mHub->wake, SynchronizationEvent, FALSE);
    if (const std::string path = GetTraceDefaults().pcapPath; !path.empty()) {
        mStreamOpened = mTrace->StreamPcap(path, busNumber);
    }
    mHubThread =
        host::StartThread(host::ThreadKind::System, "usb hub " + std::to_string(busNumber), [this] { HubThread(); });
}

UsbBus::~UsbBus()
{
    std::vector<std::shared_ptr<BusPort>> ports;
    {
        std::lock_guard guard(mMutex);
        for (const Slot& slot : mSlots) {
            ports.push_back(slot.port);
        }
    }
    for (const auto& port : ports) {
        port->OnDetached(nullptr);
        Unplug(port);
    }
    // The ports' DPCs have finished what the unplugging started, even for a
    // port that outlives the bus in a PDO still referenced.
    KeFlushQueuedDpcs();
    {
        std::lock_guard guard(mHub->mutex);
        mHub->stopping = true;
    }
    KeSetEvent(&mHub->wake, IO_NO_INCREMENT, FALSE);
    host::JoinThread(mHubThread);
    mGenericParent.reset();
}

void UsbBus::HubThread()
{
    for (;;) {
        KeWaitForSingleObject(&mHub->wake, Executive, KernelMode, FALSE, nullptr);
        std::deque<std::weak_ptr<BusPort>> jobs;
        bool stopping;
        {
            std::lock_guard guard(mHub->mutex);
            // Several wakes can merge into one, as the event holds a single signal, so each pass
            // takes the whole queue. The jobs then run without the hub mutex, and detach callbacks
            // can go on queueing meanwhile.
            jobs.swap(mHub->jobs);
            stopping = mHub->stopping;
        }
        for (const auto& job : jobs) {
            if (const std::shared_ptr<BusPort> port = job.lock()) {
                Unplug(port);
            }
        }
        if (stopping) {
            return;
        }
    }
}

// Called with mMutex held. Returns 0 when the wanted port is in use. Unplugged slots stay in the
// list but no longer block their number: with ports 1 and 2 plugged and 1 then unplugged, the next
// device gets 1.
uint8_t UsbBus::FreePortLocked(const std::optional<uint8_t>& wanted) const
{
    auto taken = [this](uint8_t number) {
        return std::any_of(mSlots.begin(), mSlots.end(), [&](const Slot& slot) {
            return !slot.unplugged && slot.port->Identity().portNumber == number;
        });
    };
    if (wanted) {
        return taken(*wanted) ? 0 : *wanted;
    }
    uint8_t number = 1;
    while (taken(number)) {
        number++;
    }
    return number;
}

PluggedDevice UsbBus::Plug(std::shared_ptr<UsbDevice> device, const PlugOptions& options)
{
    PluggedDevice plugged;
    PortIdentity identity;
    identity.busNumber = mBusNumber;
    {
        std::lock_guard guard(mMutex);
        identity.portNumber = FreePortLocked(options.port);
        if (identity.portNumber == 0) {
            plugged.status = STATUS_DEVICE_BUSY;  // the port is in use
            return plugged;
        }
        identity.deviceAddress = mNextAddress;
        mNextAddress = mNextAddress == kLastDeviceAddress ? 1 : mNextAddress + 1;
        plugged.port = std::make_shared<BusPort>(std::move(device), identity, mTrace);
        mSlots.push_back({plugged.port, false});
    }
    BusPort& port = *plugged.port;
    port.SetCompletionMode(options.completion);
    port.SetTiming(options.timing);
    port.Connect();

    EnumeratedDevice enumerated;
    plugged.status = Enumerate(port, &enumerated);
    if (!NT_SUCCESS(plugged.status)) {
        return plugged;
    }
    const host::DevNodeDescription description = DescribeDevice(enumerated, identity);
    plugged.instancePath = description.instancePath;
    if (const host::DevNode* node = host::FindDevNode(description.instancePath);
        node != nullptr && host::DevNodePdo(node) != nullptr) {
        plugged.status = STATUS_OBJECT_NAME_COLLISION;  // the same instance is still present
        return plugged;
    }
    port.SetUniqueId(IsUsableSerialNumber(enumerated.serialNumber));
    const bool composite = host::usb::IsCompositeDevice(enumerated.device, enumerated.configuration);
    if (composite) {
        // Shared by every bus; loaded outside mMutex, as loading calls drivers.
        std::shared_ptr<host::usb::GenericParentUse> use = host::usb::UseGenericParent(InstallPortsDevice);
        std::lock_guard guard(mMutex);
        mGenericParent = std::move(use);
    }
    plugged.pdo = host::CreatePdo(description, plugged.port);
    port.SetPdo(plugged.pdo);
    if (!composite) {
        InstallPortsDevice(host::PdoDevNode(plugged.pdo));  // a composite device's functions are installed instead
    }
    if (options.unplugWhenDetached) {
        port.OnDetached([hub = mHub, weak = std::weak_ptr<BusPort>(plugged.port)] {
            {
                std::lock_guard guard(hub->mutex);
                hub->jobs.push_back(weak);
            }
            KeSetEvent(&hub->wake, IO_NO_INCREMENT, FALSE);
        });
    }
    if (options.beforeArrival) {
        options.beforeArrival(port);
    }
    plugged.arrival = host::Plug(plugged.pdo);
    return plugged;
}

void UsbBus::Unplug(const PluggedDevice& device)
{
    if (device.port) {
        Unplug(device.port);
    }
}

void UsbBus::Unplug(const std::shared_ptr<BusPort>& port)
{
    {
        std::lock_guard guard(mMutex);
        const auto slot = std::find_if(mSlots.begin(), mSlots.end(), [&](const Slot& s) { return s.port == port; });
        if (slot == mSlots.end() || slot->unplugged) {
            return;
        }
        slot->unplugged = true;
    }
    const PDEVICE_OBJECT pdo = port->Pdo();
    port->Disconnect();
    if (pdo != nullptr) {
        host::Unplug(pdo);
    }
}

}  // namespace usbsim
