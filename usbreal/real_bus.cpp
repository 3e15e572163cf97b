// The real bus: libusb's context, its event thread, hot-plug or a periodic
// scan, and the hub thread that turns arrivals and departures into PDOs and
// PnP events.
#include "usbreal/real_bus.h"

#include "host/core/host.h"
#include "host/pnp/devnode.h"
#include "host/usb/generic_parent.h"
#include "host/usb/usb_ids.h"
#include "usbsim/arrival.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace usbreal {

namespace {

constexpr uint8_t kTmcClass = 0xFE;
constexpr uint8_t kTmcSubClass = 0x03;
constexpr unsigned kStringDescriptorBytes = 255;
constexpr uint16_t kUsEnglish = 0x0409;
// How long one call of libusb's event handler may wait before it looks at
// the stop flag again; a stop interrupts it sooner.
constexpr int kEventWaitSeconds = 2;

bool HasTmcInterface(const libusb_config_descriptor& config)
{
    for (int i = 0; i < config.bNumInterfaces; i++) {
        const libusb_interface& interface = config.interface[i];
        for (int a = 0; a < interface.num_altsetting; a++) {
            if (interface.altsetting[a].bInterfaceClass == kTmcClass &&
                interface.altsetting[a].bInterfaceSubClass == kTmcSubClass) {
                return true;
            }
        }
    }
    return false;
}

bool IsInstrument(libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS) {
        return false;
    }
    const bool tmc = HasTmcInterface(*config);
    libusb_free_config_descriptor(config);
    return tmc;
}

DeviceLocation LocationOf(libusb_device* device)
{
    DeviceLocation location;
    location.busNumber = libusb_get_bus_number(device);
    location.portNumber = libusb_get_port_number(device);
    location.deviceAddress = libusb_get_device_address(device);
    return location;
}

std::vector<uint8_t> RawDescriptor(libusb_device_handle* handle, uint8_t type, uint16_t length)
{
    std::vector<uint8_t> data(length);
    const int read = libusb_get_descriptor(handle, type, 0, data.data(), int(data.size()));
    data.resize(read < 0 ? 0 : size_t(read));
    return data;
}

std::u16string ReadString(libusb_device_handle* handle, uint8_t index, uint16_t language)
{
    if (index == 0) {
        return {};
    }
    std::vector<uint8_t> data(kStringDescriptorBytes);
    const int read = libusb_get_string_descriptor(handle, index, language, data.data(), int(data.size()));
    data.resize(read < 0 ? 0 : size_t(read));
    return host::usb::StringDescriptorText(data);
}

std::string Narrow(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text) {
        out.push_back(c < 0x80 ? char(c) : '?');
    }
    return out;
}

// What a hub reads before it reports a device: the descriptors and strings.
bool ReadDevice(libusb_device_handle* handle, host::usb::EnumeratedDevice* device)
{
    *device = {};
    const std::vector<uint8_t> descriptor = RawDescriptor(handle, LIBUSB_DT_DEVICE, sizeof(USB_DEVICE_DESCRIPTOR));
    if (descriptor.size() < sizeof(USB_DEVICE_DESCRIPTOR)) {
        return false;
    }
    std::memcpy(&device->device, descriptor.data(), sizeof device->device);
    const std::vector<uint8_t> head = RawDescriptor(handle, LIBUSB_DT_CONFIG, sizeof(USB_CONFIGURATION_DESCRIPTOR));
    if (head.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return false;
    }
    device->configuration = RawDescriptor(handle, LIBUSB_DT_CONFIG, uint16_t(head[2] | head[3] << 8));
    std::vector<uint8_t> languages(kStringDescriptorBytes);
    uint16_t language = kUsEnglish;
    const int read = libusb_get_string_descriptor(handle, 0, 0, languages.data(), int(languages.size()));
    if (read >= 4) {
        language = uint16_t(languages[2] | languages[3] << 8);
    }
    device->serialNumber = ReadString(handle, device->device.iSerialNumber, language);
    device->product = ReadString(handle, device->device.iProduct, language);
    device->manufacturer = ReadString(handle, device->device.iManufacturer, language);
    return true;
}

InstrumentInfo InfoOf(libusb_device* device, const host::usb::EnumeratedDevice* read)
{
    InstrumentInfo info;
    info.location = LocationOf(device);
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    info.vendorId = descriptor.idVendor;
    info.productId = descriptor.idProduct;
    if (read != nullptr) {
        info.serialNumber = Narrow(read->serialNumber);
        info.manufacturer = Narrow(read->manufacturer);
        info.product = Narrow(read->product);
    }
    return info;
}

std::string OpenErrorText(int error, const DeviceLocation& location)
{
    if (error == LIBUSB_ERROR_ACCESS) {
        return AccessHint(location);
    }
    return location.NodePath() + " cannot be opened: " + libusb_error_name(error);
}

}  // namespace

std::string AccessHint(const DeviceLocation& location)
{
    return "no permission to open " + location.NodePath() +
           ": install the udev rules (package/udev/70-zorvport.rules into /etc/udev/rules.d, then "
           "`udevadm control --reload` and plug the instrument in again), or run as a user of the "
           "group they name";
}

bool Matches(const DeviceFilter& filter, const InstrumentInfo& info)
{
    return (!filter.vendorId || *filter.vendorId == info.vendorId) &&
           (!filter.productId || *filter.productId == info.productId) &&
           (!filter.serialNumber || *filter.serialNumber == info.serialNumber) &&
           (!filter.busNumber || *filter.busNumber == info.location.busNumber) &&
           (!filter.deviceAddress || *filter.deviceAddress == info.location.deviceAddress);
}

RealUsbBus::RealUsbBus(const RealBusOptions& options) : mOptions(options)
{
    KeInitializeEvent(&mHubWake, SynchronizationEvent, FALSE);
    mInitStatus = libusb_init(&mContext);
    if (mInitStatus != LIBUSB_SUCCESS) {
        mContext = nullptr;
        return;
    }
    mHotplug = options.hotplug && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    if (mHotplug) {
        // ENUMERATE: the devices present now arrive through the callback too.
        const int error = libusb_hotplug_register_callback(
            mContext, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_ENUMERATE,
            LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, HotplugCallback, this,
            &mHotplugHandle);
        mHotplug = error == LIBUSB_SUCCESS;
    }
    // Started once mHotplug is settled: the hub thread reads it unlocked.
    mEventThread = host::StartThread(host::ThreadKind::System, "libusb events", [this] { EventThread(); });
    mHubThread = host::StartThread(host::ThreadKind::System, "usb hub (libusb)", [this] { HubThread(); });
    KeSetEvent(&mHubWake, IO_NO_INCREMENT, FALSE);  // a scan without hot-plug starts at once
}

RealUsbBus::~RealUsbBus()
{
    if (mContext == nullptr) {
        return;
    }
    if (mHotplug) {
        libusb_hotplug_deregister_callback(mContext, mHotplugHandle);
    }
    {
        std::lock_guard guard(mMutex);
        mStopping = true;
    }
    KeSetEvent(&mHubWake, IO_NO_INCREMENT, FALSE);
    host::JoinThread(mHubThread);
    // Unplugged while the event thread still runs: removal waits for the
    // cancelled transfers' callbacks.
    std::vector<Present> present;
    std::deque<Job> jobs;
    {
        std::lock_guard guard(mMutex);
        present.swap(mPresent);
        jobs.swap(mJobs);
    }
    for (Present& p : present) {
        p.plugged.port->Disconnect();
        if (p.plugged.pdo != nullptr) {
            host::Unplug(p.plugged.pdo);
        }
        libusb_unref_device(p.device);
    }
    for (const Job& job : jobs) {
        libusb_unref_device(job.device);
    }
    KeFlushQueuedDpcs();
    mStopEvents = true;
    libusb_interrupt_event_handler(mContext);
    host::JoinThread(mEventThread);
    present.clear();
    mGenericParent.reset();
    libusb_exit(mContext);
}

int LIBUSB_CALL RealUsbBus::HotplugCallback(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                            void* self)
{
    static_cast<RealUsbBus*>(self)->Queue(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, device);
    return 0;  // stay registered
}

// On the event thread (or the registering one): the hub thread does the work.
void RealUsbBus::Queue(bool arrival, libusb_device* device)
{
    {
        std::lock_guard guard(mMutex);
        mJobs.push_back({arrival, libusb_ref_device(device)});
    }
    KeSetEvent(&mHubWake, IO_NO_INCREMENT, FALSE);
}

void RealUsbBus::EventThread()
{
    while (!mStopEvents) {
        timeval wait{kEventWaitSeconds, 0};
        libusb_handle_events_timeout_completed(mContext, &wait, nullptr);
    }
}

void RealUsbBus::HubThread()
{
    for (;;) {
        LARGE_INTEGER period;
        period.QuadPart = -LONGLONG(mOptions.scanPeriodMs) * 10000;
        KeWaitForSingleObject(&mHubWake, Executive, KernelMode, FALSE, mHotplug ? nullptr : &period);
        std::deque<Job> jobs;
        {
            std::lock_guard guard(mMutex);
            if (mStopping) {
                return;
            }
            jobs.swap(mJobs);
        }
        for (const Job& job : jobs) {
            if (job.arrival) {
                Arrive(job.device);
            } else {
                Depart(job.device);
            }
            libusb_unref_device(job.device);
        }
        if (!mHotplug) {
            Scan();
        }
    }
}

void RealUsbBus::Scan()
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(mContext, &list);
    if (count < 0) {
        return;
    }
    std::vector<libusb_device*> now(list, list + count);
    std::vector<libusb_device*> gone;
    {
        std::lock_guard guard(mMutex);
        for (const Present& p : mPresent) {
            if (std::find(now.begin(), now.end(), p.device) == now.end()) {
                gone.push_back(p.device);
            }
        }
    }
    for (libusb_device* device : gone) {
        Depart(device);
    }
    for (libusb_device* device : now) {
        Arrive(device);  // one already present or refused is left alone
    }
    libusb_free_device_list(list, 1);
}

void RealUsbBus::Arrive(libusb_device* device)
{
    {
        std::lock_guard guard(mMutex);
        const bool known =
            std::any_of(mPresent.begin(), mPresent.end(), [&](const Present& p) { return p.device == device; });
        const DeviceLocation location = LocationOf(device);
        const bool refused = std::any_of(mRefused.begin(), mRefused.end(), [&](const InstrumentInfo& r) {
            return r.location.busNumber == location.busNumber && r.location.deviceAddress == location.deviceAddress;
        });
        if (known || refused) {
            return;
        }
    }
    if (!IsInstrument(device)) {
        return;
    }
    InstrumentInfo info = InfoOf(device, nullptr);
    DeviceFilter withoutSerial = mOptions.filter;
    withoutSerial.serialNumber.reset();
    if (!Matches(withoutSerial, info)) {
        return;
    }
    RealDevice plugged;
    plugged.port = std::make_shared<RealPort>(device, info.location);
    const int opened = plugged.port->Open();
    host::usb::EnumeratedDevice enumerated;
    if (opened != LIBUSB_SUCCESS || !ReadDevice(plugged.port->Handle(), &enumerated)) {
        info.openError = opened != LIBUSB_SUCCESS ? OpenErrorText(opened, info.location)
                                                  : info.location.NodePath() + ": its descriptors cannot be read";
        std::lock_guard guard(mMutex);
        mRefused.push_back(info);
        mChanged.notify_all();
        return;
    }
    info = InfoOf(device, &enumerated);
    if (!Matches(mOptions.filter, info)) {
        return;
    }
    plugged.info = info;
    const usbsim::PortIdentity identity{info.location.busNumber, info.location.portNumber, info.location.deviceAddress};
    const host::DevNodeDescription description = usbsim::DescribeDevice(enumerated, identity);
    plugged.instancePath = description.instancePath;
    if (const host::DevNode* node = host::FindDevNode(description.instancePath);
        node != nullptr && host::DevNodePdo(node) != nullptr) {
        return;  // the same instance is present already (twice on the machine)
    }
    plugged.port->SetUniqueId(host::usb::IsUsableSerialNumber(enumerated.serialNumber));
    // A device of several interfaces is split by the generic parent, as on
    // the simulated bus; its functions are installed as they appear.
    const bool composite = host::usb::IsCompositeDevice(enumerated.device, enumerated.configuration);
    if (composite && !mGenericParent) {
        mGenericParent = host::usb::UseGenericParent(usbsim::InstallPortsDevice);
    }
    plugged.pdo = host::CreatePdo(description, plugged.port);
    if (!composite) {
        usbsim::InstallPortsDevice(host::PdoDevNode(plugged.pdo));
    }
    plugged.arrival = host::Plug(plugged.pdo);
    std::lock_guard guard(mMutex);
    mPresent.push_back({libusb_ref_device(device), plugged});
    mChanged.notify_all();
}

void RealUsbBus::Depart(libusb_device* device)
{
    std::optional<Present> leaving;
    {
        std::lock_guard guard(mMutex);
        const auto found =
            std::find_if(mPresent.begin(), mPresent.end(), [&](const Present& p) { return p.device == device; });
        if (found == mPresent.end()) {
            const DeviceLocation location = LocationOf(device);
            mRefused.erase(std::remove_if(mRefused.begin(), mRefused.end(),
                                          [&](const InstrumentInfo& r) {
                                              return r.location.busNumber == location.busNumber &&
                                                     r.location.deviceAddress == location.deviceAddress;
                                          }),
                           mRefused.end());
            return;
        }
        leaving = *found;
        mPresent.erase(found);
    }
    leaving->plugged.port->Disconnect();
    if (leaving->plugged.pdo != nullptr) {
        host::Unplug(leaving->plugged.pdo);
    }
    libusb_unref_device(leaving->device);
    std::lock_guard guard(mMutex);
    mDepartures++;
    mChanged.notify_all();
}

std::vector<RealDevice> RealUsbBus::Devices() const
{
    std::lock_guard guard(mMutex);
    std::vector<RealDevice> devices;
    for (const Present& p : mPresent) {
        devices.push_back(p.plugged);
    }
    return devices;
}

std::vector<InstrumentInfo> RealUsbBus::Refused() const
{
    std::lock_guard guard(mMutex);
    return mRefused;
}

size_t RealUsbBus::Departures() const
{
    std::lock_guard guard(mMutex);
    return mDepartures;
}

bool RealUsbBus::WaitForDevices(size_t count, unsigned timeoutMs) const
{
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return mPresent.size() == count || (count > 0 && !mRefused.empty()); });
}

std::vector<InstrumentInfo> ListInstruments(std::string* error)
{
    std::vector<InstrumentInfo> found;
    libusb_context* context = nullptr;
    if (const int status = libusb_init(&context); status != LIBUSB_SUCCESS) {
        *error = std::string("libusb cannot start: ") + libusb_error_name(status);
        return found;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; i++) {
        if (!IsInstrument(list[i])) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(list[i], &handle);
        host::usb::EnumeratedDevice read;
        const bool readable = opened == LIBUSB_SUCCESS && ReadDevice(handle, &read);
        InstrumentInfo info = InfoOf(list[i], readable ? &read : nullptr);
        if (opened != LIBUSB_SUCCESS) {
            info.openError = OpenErrorText(opened, info.location);
        }
        if (handle != nullptr) {
            libusb_close(handle);
        }
        found.push_back(info);
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    libusb_exit(context);
    return found;
}

}  // namespace usbreal
