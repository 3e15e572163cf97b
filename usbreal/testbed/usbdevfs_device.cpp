#include "usbreal/testbed/usbdevfs_device.h"

#include <linux/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace usbreal::testbed {

namespace {

constexpr size_t kFifoPage = 4096;
// As an xHCI host controller's usbdevfs offers: scatter-gather makes libusb
// submit each bulk transfer as one URB (without it libusb splits transfers
// into 16 KiB URBs chained by bulk continuation, which this device does not
// model).
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr uint8_t kEndpointDescriptor = 5;
constexpr uint8_t kInterfaceDescriptor = 4;
constexpr uint8_t kConfigurationDescriptor = 2;

// A copy of the client's structure behind the ioctl's pointer argument;
// written back when the ioctl completes.
UMockdevIoctlData* Resolve(UMockdevIoctlData* arg, size_t offset, size_t length)
{
    return umockdev_ioctl_data_resolve(arg, offset, length, nullptr);
}

template <typename T>
T* As(UMockdevIoctlData* data)
{
    return reinterpret_cast<T*>(data->data);
}

}  // namespace

UsbdevfsDevice::UsbdevfsDevice(std::shared_ptr<usbsim::UsbDevice> device, uint8_t address, std::string kernelDriver)
    : mDevice(std::move(device)), mKernelDriver(std::move(kernelDriver))
{
    std::lock_guard guard(mMutex);
    mDevice->SetListener(this);
    mDevice->Attach(NowMs());
    mDevice->Control({0, usbsim::kSetAddress, address, 0, 0}, {}, NowMs());
    mDeviceDescriptor =
        mDevice->Control({usbsim::kRequestDirectionIn, usbsim::kGetDescriptor, uint16_t(1 << 8), 0, 18}, {}, NowMs())
            .data;
    const usbsim::ControlReply head = mDevice->Control(
        {usbsim::kRequestDirectionIn, usbsim::kGetDescriptor, uint16_t(kConfigurationDescriptor << 8), 0, 9}, {},
        NowMs());
    const uint16_t total = head.data.size() >= 4 ? uint16_t(head.data[2] | head.data[3] << 8) : 0;
    mConfiguration = mDevice
                         ->Control({usbsim::kRequestDirectionIn, usbsim::kGetDescriptor,
                                    uint16_t(kConfigurationDescriptor << 8), 0, total},
                                   {}, NowMs())
                         .data;
    for (size_t at = 0; at + 2 <= mConfiguration.size() && mConfiguration[at] >= 2; at += mConfiguration[at]) {
        if (mConfiguration[at + 1] == kInterfaceDescriptor && at + 3 < mConfiguration.size()) {
            mInterfaces.insert(mConfiguration[at + 2]);
        }
        if (mConfiguration[at + 1] == kEndpointDescriptor && at + 6 <= mConfiguration.size()) {
            mPacketSizes[mConfiguration[at + 2]] =
                uint16_t(mConfiguration[at + 4] | mConfiguration[at + 5] << 8) & 0x7FF;
        }
    }
    if (mConfiguration.size() > 5) {
        mConfigurationValue = mConfiguration[5];
        mDevice->Control({0, usbsim::kSetConfiguration, mConfigurationValue, 0, 0}, {}, NowMs());
    }
    mBound = mInterfaces;
    mHandler = umockdev_ioctl_base_new();
    g_signal_connect(mHandler, "handle-ioctl", G_CALLBACK(HandleIoctl), this);
    mClock = std::thread([this] { ClockThread(); });
}

UsbdevfsDevice::~UsbdevfsDevice()
{
    {
        std::lock_guard guard(mMutex);
        mStopping = true;
        for (Urb& urb : mInFlight) {
            g_object_unref(urb.data);
        }
        for (Urb& urb : mCompleted) {
            g_object_unref(urb.data);
        }
        mInFlight.clear();
        mCompleted.clear();
        mDevice->SetListener(nullptr);
    }
    mWake.notify_all();
    mClock.join();
    g_signal_handlers_disconnect_by_data(mHandler, this);
    g_object_unref(mHandler);
}

uint64_t UsbdevfsDevice::NowMs() const
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mStart).count());
}

void UsbdevfsDevice::SetReadinessFifo(int fd)
{
    std::lock_guard guard(mMutex);
    mFifo = fd;
    mReady = true;
    SetReadyLocked(!mCompleted.empty());
}

void UsbdevfsDevice::SetReadyLocked(bool ready)
{
    if (mFifo < 0 || ready == mReady) {
        return;
    }
    static char page[kFifoPage];
    if (ready) {
        (void)!read(mFifo, page, sizeof page);
    } else {
        while (write(mFifo, page, sizeof page) > 0) {
        }
    }
    mReady = ready;
}

void UsbdevfsDevice::Vanish()
{
    std::lock_guard guard(mMutex);
    VanishLocked();
}

void UsbdevfsDevice::VanishLocked()
{
    if (mGone) {
        return;
    }
    mGone = true;
    mDevice->Detach();
    while (!mInFlight.empty()) {
        Urb urb = mInFlight.front();
        mInFlight.pop_front();
        urb.status = -ENODEV;
        CompleteLocked(urb);
    }
}

void UsbdevfsDevice::KeepKernelDriver(bool keep)
{
    std::lock_guard guard(mMutex);
    mKeepDriver = keep;
}

void UsbdevfsDevice::Kick()
{
    {
        std::lock_guard guard(mMutex);
        mDevice->Service(NowMs());
        PumpLocked();
    }
    mWake.notify_all();
}

UsbdevfsCounts UsbdevfsDevice::Counts() const
{
    std::lock_guard guard(mMutex);
    return mCounts;
}

bool UsbdevfsDevice::KernelDriverBound(uint8_t interface) const
{
    std::lock_guard guard(mMutex);
    return mBound.count(interface) != 0;
}

uint8_t UsbdevfsDevice::Configuration() const
{
    std::lock_guard guard(mMutex);
    return mConfigurationValue;
}

uint16_t UsbdevfsDevice::PacketSize(uint8_t endpoint) const
{
    const auto found = mPacketSizes.find(endpoint);
    return found == mPacketSizes.end() || found->second == 0 ? 64 : found->second;
}

gboolean UsbdevfsDevice::HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    static_cast<UsbdevfsDevice*>(self)->Handle(client);
    return TRUE;
}

void UsbdevfsDevice::Handle(UMockdevIoctlClient* client)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    long result = 0;
    int error = 0;
    {
        std::lock_guard guard(mMutex);
        mCounts.ioctls++;
        const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
        if (mDetachedBySelf) {
            VanishLocked();
        }
        if (mGone && !reap) {
            result = -1;
            error = ENODEV;
        } else {
            switch (request) {
            case USBDEVFS_GET_CAPABILITIES: *As<uint32_t>(Resolve(arg, 0, sizeof(uint32_t))) = kCapabilities; break;
            case USBDEVFS_CONNECTINFO: {
                auto* info = As<usbdevfs_connectinfo>(Resolve(arg, 0, sizeof(usbdevfs_connectinfo)));
                info->devnum = 0;
                info->slow = 0;
                break;
            }
            case USBDEVFS_GET_SPEED:
                result = mDevice->DeviceSpeed() == usbsim::Speed::High ? USB_SPEED_HIGH : USB_SPEED_FULL;
                break;
            case USBDEVFS_SETCONFIGURATION: {
                const int value = *As<int>(Resolve(arg, 0, sizeof(int)));
                if (!mBound.empty()) {
                    result = -1;
                    error = EBUSY;  // an interface is held by a kernel driver
                    break;
                }
                mCounts.setConfigurations++;
                result = ControlLocked({0, usbsim::kSetConfiguration, uint16_t(std::max(value, 0)), 0, 0}, {}, nullptr,
                                       &error);
                if (result == 0) {
                    mConfigurationValue = uint8_t(std::max(value, 0));
                }
                break;
            }
            case USBDEVFS_CLAIMINTERFACE:
            case USBDEVFS_RELEASEINTERFACE: {
                const unsigned interface = *As<unsigned>(Resolve(arg, 0, sizeof(unsigned)));
                const bool claim = request == USBDEVFS_CLAIMINTERFACE;
                if (mInterfaces.count(uint8_t(interface)) == 0) {
                    error = EINVAL;
                } else if (claim && mBound.count(uint8_t(interface)) != 0) {
                    error = EBUSY;
                } else if (!claim && mClaimed.count(uint8_t(interface)) == 0) {
                    error = EINVAL;
                } else if (claim) {
                    mClaimed.insert(uint8_t(interface));
                    mCounts.claims++;
                } else {
                    mClaimed.erase(uint8_t(interface));
                    mCounts.releases++;
                }
                result = error != 0 ? -1 : 0;
                break;
            }
            case USBDEVFS_SETINTERFACE: {
                const auto* set = As<usbdevfs_setinterface>(Resolve(arg, 0, sizeof(usbdevfs_setinterface)));
                result = ControlLocked({usbsim::kRecipientInterface, usbsim::kSetInterface, uint16_t(set->altsetting),
                                        uint16_t(set->interface), 0},
                                       {}, nullptr, &error);
                break;
            }
            case USBDEVFS_CLEAR_HALT: {
                const unsigned endpoint = *As<unsigned>(Resolve(arg, 0, sizeof(unsigned)));
                mCounts.clearHalts++;
                result = ControlLocked({usbsim::kRecipientEndpoint, usbsim::kClearFeature, usbsim::kFeatureEndpointHalt,
                                        uint16_t(endpoint), 0},
                                       {}, nullptr, &error);
                break;
            }
            case USBDEVFS_RESET: break;
            case USBDEVFS_GETDRIVER: {
                auto* driver = As<usbdevfs_getdriver>(Resolve(arg, 0, sizeof(usbdevfs_getdriver)));
                const char* name = mBound.count(uint8_t(driver->interface)) != 0     ? mKernelDriver.c_str()
                                   : mClaimed.count(uint8_t(driver->interface)) != 0 ? "usbfs"
                                                                                     : nullptr;
                if (name == nullptr) {
                    result = -1;
                    error = ENODATA;
                } else {
                    std::snprintf(driver->driver, sizeof driver->driver, "%s", name);
                }
                break;
            }
            case USBDEVFS_IOCTL: {
                const auto* command = As<usbdevfs_ioctl>(Resolve(arg, 0, sizeof(usbdevfs_ioctl)));
                const uint8_t interface = uint8_t(command->ifno);
                if (command->ioctl_code == int(USBDEVFS_DISCONNECT) && mKeepDriver) {
                    error = EPERM;
                } else if (command->ioctl_code == int(USBDEVFS_DISCONNECT)) {
                    error = mBound.erase(interface) != 0 ? 0 : ENODATA;
                    mCounts.driverDisconnects += error == 0;
                } else if (command->ioctl_code == int(USBDEVFS_CONNECT)) {
                    if (mClaimed.count(interface) != 0) {
                        error = EBUSY;
                    } else if (mInterfaces.count(interface) != 0) {
                        mBound.insert(interface);
                        mCounts.driverConnects++;
                    }
                } else {
                    error = ENOTTY;
                }
                result = error != 0 ? -1 : 0;
                break;
            }
            case USBDEVFS_SUBMITURB: result = SubmitLocked(arg, &error); break;
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY: result = ReapLocked(arg, &error); break;
            case USBDEVFS_DISCARDURB: result = DiscardLocked(arg, &error); break;
            default:
                result = -1;
                error = ENOTTY;
                break;
            }
        }
        PumpLocked();
    }
    mWake.notify_all();
    umockdev_ioctl_client_complete(client, result, error);
}

long UsbdevfsDevice::ControlLocked(const usbsim::SetupPacket& setup, std::span<const uint8_t> out,
                                   std::vector<uint8_t>* in, int* error)
{
    usbsim::ControlReply reply = mDevice->Control(setup, out, NowMs());
    switch (reply.status) {
    case usbsim::ControlStatus::Ack:
        if (in != nullptr) {
            *in = std::move(reply.data);
        }
        return 0;
    case usbsim::ControlStatus::Gone:
        VanishLocked();
        *error = ENODEV;
        return -1;
    case usbsim::ControlStatus::NoResponse: *error = ETIMEDOUT; return -1;
    case usbsim::ControlStatus::Stall:
    default: *error = EPIPE; return -1;
    }
}

long UsbdevfsDevice::SubmitLocked(UMockdevIoctlData* arg, int* error)
{
    UMockdevIoctlData* data = Resolve(arg, 0, sizeof(usbdevfs_urb));
    auto* raw = As<usbdevfs_urb>(data);
    Urb urb;
    urb.data = data;
    urb.type = raw->type;
    urb.endpoint = raw->endpoint;
    urb.length = raw->buffer_length;
    if (urb.length > 0) {
        urb.buffer = Resolve(data, offsetof(usbdevfs_urb, buffer), size_t(urb.length));
    }
    if (urb.type == USBDEVFS_URB_TYPE_ISO || (urb.type == USBDEVFS_URB_TYPE_CONTROL && urb.length < 8)) {
        g_object_unref(data);
        *error = EINVAL;
        return -1;
    }
    mCounts.submits++;
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        ControlUrbLocked(urb);
    } else if ((urb.endpoint & USB_DIR_IN) == 0) {
        OutUrbLocked(urb);
    } else {
        mInFlight.push_back(urb);
    }
    return 0;
}

void UsbdevfsDevice::ControlUrbLocked(Urb& urb)
{
    usbsim::SetupPacket setup;
    std::memcpy(&setup, urb.buffer->data, sizeof setup);
    const bool in = (setup.bmRequestType & usbsim::kRequestDirectionIn) != 0;
    const size_t stage = std::min<size_t>(setup.wLength, size_t(urb.length) - sizeof setup);
    std::span<const uint8_t> out;
    if (!in) {
        out = std::span<const uint8_t>(urb.buffer->data + sizeof setup, stage);
    }
    usbsim::ControlReply reply = mDevice->Control(setup, out, NowMs());
    switch (reply.status) {
    case usbsim::ControlStatus::Ack: {
        const size_t n = std::min(reply.data.size(), stage);
        if (in && n > 0) {
            std::memcpy(urb.buffer->data + sizeof setup, reply.data.data(), n);
        }
        urb.actual = int(in ? n : stage);
        break;
    }
    case usbsim::ControlStatus::Stall: urb.status = -EPIPE; break;
    case usbsim::ControlStatus::Gone:
        urb.status = -ENODEV;
        CompleteLocked(urb);
        VanishLocked();
        return;
    case usbsim::ControlStatus::NoResponse:
        mInFlight.push_back(urb);  // until discarded
        return;
    }
    if (reply.delayMs > 0) {
        urb.answered = true;
        urb.dueMs = NowMs() + reply.delayMs;
        mInFlight.push_back(urb);
        return;
    }
    CompleteLocked(urb);
}

void UsbdevfsDevice::OutUrbLocked(Urb& urb)
{
    const std::span<const uint8_t> data(urb.buffer != nullptr ? urb.buffer->data : nullptr, size_t(urb.length));
    switch (mDevice->DataOut(urb.endpoint, data, NowMs())) {
    case usbsim::OutStatus::Ack: urb.actual = urb.length; break;
    case usbsim::OutStatus::Stall: urb.status = -EPIPE; break;
    case usbsim::OutStatus::Gone:
        urb.status = -ENODEV;
        CompleteLocked(urb);
        VanishLocked();
        return;
    }
    CompleteLocked(urb);
}

// The first waiting IN URB of each endpoint takes the packets the device has.
void UsbdevfsDevice::PumpLocked()
{
    if (mGone) {
        return;
    }
    const uint64_t now = NowMs();
    std::set<uint8_t> blocked;
    for (auto it = mInFlight.begin(); it != mInFlight.end();) {
        Urb& urb = *it;
        if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
            if (urb.answered && urb.dueMs <= now) {
                Urb done = urb;
                it = mInFlight.erase(it);
                CompleteLocked(done);
                continue;
            }
            ++it;
            continue;
        }
        if (blocked.count(urb.endpoint) != 0 || !FillLocked(urb)) {
            blocked.insert(urb.endpoint);
            if (mGone) {
                return;
            }
            ++it;
            continue;
        }
        Urb done = urb;
        it = mInFlight.erase(it);
        CompleteLocked(done);
    }
}

bool UsbdevfsDevice::FillLocked(Urb& urb)
{
    const uint16_t packetSize = PacketSize(urb.endpoint);
    for (;;) {
        const usbsim::InPacket packet = mDevice->DataIn(urb.endpoint, NowMs());
        switch (packet.status) {
        case usbsim::PacketStatus::Nak: return false;
        case usbsim::PacketStatus::Stall: urb.status = -EPIPE; return true;
        case usbsim::PacketStatus::Gone: VanishLocked(); return false;
        case usbsim::PacketStatus::Data: break;
        }
        const size_t room = size_t(urb.length - urb.actual);
        if (packet.data.size() > room) {
            urb.status = -EOVERFLOW;  // babble: the packet does not fit
            return true;
        }
        if (!packet.data.empty()) {
            std::memcpy(urb.buffer->data + urb.actual, packet.data.data(), packet.data.size());
        }
        urb.actual += int(packet.data.size());
        if (packet.data.size() < packetSize || urb.actual == urb.length) {
            return true;
        }
    }
}

void UsbdevfsDevice::CompleteLocked(Urb urb)
{
    auto* raw = As<usbdevfs_urb>(urb.data);
    raw->status = urb.status;
    raw->actual_length = urb.actual;
    mCompleted.push_back(urb);
    SetReadyLocked(true);
}

long UsbdevfsDevice::ReapLocked(UMockdevIoctlData* arg, int* error)
{
    if (mCompleted.empty()) {
        mCounts.emptyReaps++;
        SetReadyLocked(false);
        *error = mGone ? ENODEV : EAGAIN;
        return -1;
    }
    Urb urb = mCompleted.front();
    mCompleted.pop_front();
    UMockdevIoctlData* pointer = Resolve(arg, 0, sizeof(void*));
    umockdev_ioctl_data_set_ptr(pointer, 0, urb.data);
    g_object_unref(pointer);
    g_object_unref(urb.data);
    if (mCompleted.empty()) {
        SetReadyLocked(false);
    }
    return 0;
}

long UsbdevfsDevice::DiscardLocked(UMockdevIoctlData* arg, int* error)
{
    const gulong address = *reinterpret_cast<gulong*>(arg->data);
    const auto found = std::find_if(mInFlight.begin(), mInFlight.end(),
                                    [&](const Urb& urb) { return urb.data->client_addr == address; });
    if (found == mInFlight.end()) {
        *error = EINVAL;
        return -1;
    }
    Urb urb = *found;
    mInFlight.erase(found);
    mCounts.discards++;
    urb.status = -ENOENT;
    CompleteLocked(urb);
    return 0;
}

void UsbdevfsDevice::ClockThread()
{
    std::unique_lock lock(mMutex);
    while (!mStopping) {
        std::optional<uint64_t> next = mGone ? std::nullopt : mDevice->NextEventMs();
        for (const Urb& urb : mInFlight) {
            if (urb.answered) {
                next = next ? std::min(*next, urb.dueMs) : urb.dueMs;
            }
        }
        if (next) {
            mWake.wait_until(lock, mStart + std::chrono::milliseconds(*next));
        } else {
            mWake.wait(lock);
        }
        if (mStopping || mGone) {
            continue;
        }
        mDevice->Service(NowMs());
        PumpLocked();
    }
}

}  // namespace usbreal::testbed
