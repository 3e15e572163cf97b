// IOCTL_INTERNAL_USB_SUBMIT_URB on a real device: reading a request block
// and one handler per URB function. Submission and completion are in
// real_transfers.cpp.
#include "usbreal/real_port_internal.h"

#include "usbsim/bus_select.h"
#include "usbsim/urb_entry.h"
#include "usbsim/urb_functions.h"
#include "usbsim/usb_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace usbreal {

namespace {

constexpr uintptr_t kPipeHandleBase = 0x0B0600000000ull;
constexpr uintptr_t kConfigurationHandleBase = 0x0C1000000000ull;

// The client's buffer: the MDL's when there is one (it must describe at
// least length bytes), else the pointer.
bool ResolveBuffer(uint8_t** resolved, ULONG* capacity, PVOID buffer, PMDL mdl, ULONG length)
{
    *capacity = length;
    if (length == 0) {
        return true;
    }
    if (mdl != nullptr) {
        if (MmGetMdlByteCount(mdl) < length) {
            return false;
        }
        *resolved = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    } else {
        *resolved = static_cast<uint8_t*>(buffer);
    }
    return *resolved != nullptr;
}

}  // namespace

std::string DeviceLocation::NodePath() const
{
    char path[32];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", busNumber, deviceAddress);
    return path;
}

RealPort::RealPort(libusb_device* device, DeviceLocation location)
    : mDevice(libusb_ref_device(device)), mLocation(location)
{
    KeInitializeSpinLock(&mLock);
    KeInitializeDpc(&mDrainDpc, DrainDpc, this);
    KeInitializeEvent(&mIdle, NotificationEvent, TRUE);
}

RealPort::~RealPort()
{
    WaitForTransfers();
    ReleaseInterfaces();
    if (mHandle != nullptr) {
        libusb_close(mHandle);
    }
    libusb_unref_device(mDevice);
}

int RealPort::Open()
{
    if (mHandle != nullptr) {
        return LIBUSB_SUCCESS;
    }
    return libusb_open(mDevice, &mHandle);
}

void RealPort::Disconnect()
{
    Locked lock(*this);
    mGone = true;
    // libusb fails what is in flight with NO_DEVICE; a transfer it still
    // holds is cancelled so that its callback comes even if it does not.
    CancelInFlightLocked(0);
    for (const auto& t : mTransfers) {
        if (t->xfer == nullptr) {
            FinishLocked(*t, usbsim::StatusesFor(USBD_STATUS_DEVICE_GONE));
        }
    }
}

std::string RealPort::SelectionError() const
{
    return mSelectionError;
}

void RealPort::QueryCapabilities(DEVICE_CAPABILITIES& capabilities)
{
    Locked lock(*this);
    capabilities.UniqueID = mUniqueId;
    capabilities.Address = mLocation.portNumber;
    capabilities.UINumber = mLocation.portNumber;
}

NTSTATUS RealPort::Start(PDEVICE_OBJECT pdo)
{
    if (Open() != LIBUSB_SUCCESS) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    Locked lock(*this);
    if (mGone) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    mClosed = false;
    return STATUS_SUCCESS;
}

// The stack above has gone: what it left outstanding fails, the pipes
// close, the interfaces go back to the kernel's driver and the device is
// closed; a later start opens it again.
void RealPort::Remove(PDEVICE_OBJECT pdo)
{
    {
        Locked lock(*this);
        mClosed = true;
        CancelInFlightLocked(0);
        for (const auto& t : mTransfers) {
            if (t->xfer == nullptr) {
                FinishLocked(*t, usbsim::StatusesFor(USBD_STATUS_DEVICE_GONE));
            }
        }
        mPipes.clear();
    }
    WaitForTransfers();
    ReleaseInterfaces();
    if (mHandle != nullptr) {
        libusb_close(mHandle);
        mHandle = nullptr;
    }
}

size_t RealPort::Outstanding() const
{
    Locked lock(*this);
    return mTransfers.size();
}

size_t RealPort::TransfersInFlight() const
{
    Locked lock(*this);
    return mInFlight;
}

size_t RealPort::TakePeakInFlight(uint8_t endpointAddress)
{
    Locked lock(*this);
    size_t peak = 0;
    for (auto& [handle, pipe] : mPipes) {
        if (pipe.endpoint == endpointAddress) {
            peak = std::max(peak, pipe.peakInFlight);
            pipe.peakInFlight = pipe.inFlight;
        }
    }
    return peak;
}

size_t RealPort::TakeLowInFlight(uint8_t endpointAddress)
{
    Locked lock(*this);
    size_t low = SIZE_MAX;
    for (auto& [handle, pipe] : mPipes) {
        if (pipe.endpoint == endpointAddress) {
            low = std::min(low, pipe.lowInFlight);
            pipe.lowInFlight = SIZE_MAX;
        }
    }
    return low;
}

NTSTATUS RealPort::InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp)
{
    NTSTATUS status;
    auto owned = usbsim::EnterUrb<Transfer>(irp, &status, [&] { return BusDevice::InternalDeviceControl(pdo, irp); });
    if (!owned) {
        return status;
    }
    Transfer* t = owned.get();
    t->port = this;
    t->malformed = t->urb->UrbHeader.Length < usbsim::MinimumLength(t->function);

    // The blocking device calls run without the lock, at PASSIVE_LEVEL.
    if (!t->malformed && (t->function == URB_FUNCTION_SELECT_CONFIGURATION ||
                          t->function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL)) {
        bool usable;
        {
            Locked lock(*this);
            usable = !mGone && !mClosed;
            if (!usable) {
                FinishLocked(*t, usbsim::StatusesFor(USBD_STATUS_DEVICE_GONE));
            }
        }
        if (usable) {
            if (t->function == URB_FUNCTION_SELECT_CONFIGURATION) {
                SelectConfiguration(*t);
            } else {
                ResetPipe(*t);
            }
        }
        const NTSTATUS status = t->irp->IoStatus.Status;
        CompleteNow(owned.release());
        return status;
    }

    Locked lock(*this);
    mTransfers.Hold(std::move(owned));
    StartLocked(*t);
    return SettleAtDispatch(t, lock);
}

void RealPort::StartLocked(Transfer& t)
{
    if (mGone || mClosed) {
        FinishLocked(t, usbsim::StatusesFor(USBD_STATUS_DEVICE_GONE));
        return;
    }
    if (t.malformed) {
        FinishLocked(t, usbsim::StatusesFor(USBD_STATUS_INVALID_PARAMETER));
        return;
    }
    URB* urb = t.urb;
    switch (t.function) {
    case URB_FUNCTION_ABORT_PIPE: AbortPipeLocked(t); return;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: BulkLocked(t); return;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto& request = urb->UrbControlDescriptorRequest;
        t.in = true;
        const ULONG length = std::min<ULONG>(request.TransferBufferLength, 0xFFFF);
        if (!ResolveBuffer(&t.buffer, &t.capacity, request.TransferBuffer, request.TransferBufferMDL, length)) {
            FinishLocked(t, usbsim::StatusesFor(USBD_STATUS_INVALID_PARAMETER));
            return;
        }
        ControlLocked(t, usbsim::kRequestDirectionIn, usbsim::kGetDescriptor,
                      USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(request.DescriptorType, request.Index), request.LanguageId);
        return;
    }
    default:
        if (usbsim::IsVendorOrClassFunction(t.function)) {
            auto& request = urb->UrbControlVendorClassRequest;
            t.in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            if (request.TransferBufferLength > 0xFFFF ||
                !ResolveBuffer(&t.buffer, &t.capacity, request.TransferBuffer, request.TransferBufferMDL,
                               request.TransferBufferLength)) {
                FinishLocked(t, usbsim::StatusesFor(USBD_STATUS_INVALID_PARAMETER));
                return;
            }
            const uint8_t requestType =
                static_cast<uint8_t>((t.in ? usbsim::kRequestDirectionIn : 0) | usbsim::RequestTypeOf(t.function) |
                                     request.RequestTypeReservedBits);
            ControlLocked(t, requestType, request.Request, request.Value, request.Index);
            return;
        }
        FinishLocked(t, usbsim::StatusesFor(USBD_STATUS_INVALID_URB_FUNCTION));
        return;
    }
}

// ---------------------------------------------------------------- pipes

RealPort::Pipe* RealPort::PipeLocked(USBD_PIPE_HANDLE handle)
{
    const auto pipe = mPipes.find(reinterpret_cast<uintptr_t>(handle));
    return pipe == mPipes.end() ? nullptr : &pipe->second;
}

// Handles are never reused: each selection has its own generation.
USBD_PIPE_HANDLE RealPort::HandleFor(uint8_t endpointAddress) const
{
    return reinterpret_cast<USBD_PIPE_HANDLE>(kPipeHandleBase | uintptr_t(mGeneration) << 8 | endpointAddress);
}

void RealPort::ClosePipesLocked()
{
    CancelInFlightLocked(0);
    mPipes.clear();
}

void RealPort::ReleaseInterfaces()
{
    if (mHandle == nullptr) {
        mClaimed.clear();
        mDetached.clear();
        return;
    }
    for (uint8_t interface : mClaimed) {
        libusb_release_interface(mHandle, interface);
    }
    mClaimed.clear();
    // The kernel's driver gets the interface back (a gone device refuses).
    for (uint8_t interface : mDetached) {
        libusb_attach_kernel_driver(mHandle, interface);
    }
    mDetached.clear();
}

namespace {

USBD_STATUS SelectionStatusOf(int error)
{
    switch (error) {
    case LIBUSB_ERROR_NO_DEVICE: return USBD_STATUS_DEVICE_GONE;
    case LIBUSB_ERROR_NOT_FOUND: return USBD_STATUS_INTERFACE_NOT_FOUND;
    case LIBUSB_ERROR_NO_MEM: return USBD_STATUS_INSUFFICIENT_RESOURCES;
    default: return USBD_STATUS_SET_CONFIG_FAILED;
    }
}

}  // namespace

void RealPort::SelectConfiguration(Transfer& t)
{
    URB& urb = *t.urb;
    {
        Locked lock(*this);
        ClosePipesLocked();
    }
    WaitForTransfers();  // the closed pipes' transfers have completed first
    ReleaseInterfaces();
    mSelectionError.clear();
    auto fail = [&](USBD_STATUS status, const std::string& why) {
        mSelectionError = why;
        Locked lock(*this);
        FinishLocked(t, usbsim::StatusesFor(status));
    };
    if (urb.UrbSelectConfiguration.ConfigurationDescriptor == nullptr) {
        Locked lock(*this);
        FinishLocked(t, usbsim::StatusesFor(USBD_STATUS_SUCCESS));  // unconfigured: nothing claimed
        return;
    }
    usbsim::SelectionPlan plan;
    const USBD_STATUS planned = usbsim::PlanSelection(urb, &plan);
    if (!USBD_SUCCESS(planned)) {
        fail(planned, "the selection does not match the configuration");
        return;
    }
    int current = 0;
    int error = libusb_get_configuration(mHandle, &current);
    if (error == LIBUSB_SUCCESS && current != plan.configurationValue) {
        error = libusb_set_configuration(mHandle, plan.configurationValue);
    }
    if (error != LIBUSB_SUCCESS) {
        fail(SelectionStatusOf(error), std::string("set-configuration failed: ") + libusb_error_name(error));
        return;
    }
    for (const usbsim::InterfaceSpec& interface : plan.interfaces) {
        if (libusb_kernel_driver_active(mHandle, interface.number) == 1) {
            error = libusb_detach_kernel_driver(mHandle, interface.number);
            if (error != LIBUSB_SUCCESS) {
                fail(SelectionStatusOf(error), "the kernel's driver of interface " + std::to_string(interface.number) +
                                                   " cannot be detached: " + libusb_error_name(error));
                return;
            }
            mDetached.push_back(interface.number);
        }
        error = libusb_claim_interface(mHandle, interface.number);
        if (error == LIBUSB_SUCCESS) {
            mClaimed.push_back(interface.number);
            if (interface.alternate != 0) {
                error = libusb_set_interface_alt_setting(mHandle, interface.number, interface.alternate);
            }
        }
        if (error != LIBUSB_SUCCESS) {
            fail(SelectionStatusOf(error),
                 "interface " + std::to_string(interface.number) + " cannot be claimed: " + libusb_error_name(error));
            ReleaseInterfaces();
            return;
        }
    }
    Locked lock(*this);
    mGeneration++;
    for (const usbsim::InterfaceSpec& interface : plan.interfaces) {
        for (const usbsim::PipeSpec& spec : interface.pipes) {
            Pipe pipe;
            pipe.endpoint = spec.endpointAddress;
            pipe.type = spec.type;
            pipe.interval = spec.interval;
            mPipes[reinterpret_cast<uintptr_t>(HandleFor(spec.endpointAddress))] = pipe;
        }
    }
    usbsim::WriteSelection(
        urb, plan, reinterpret_cast<USBD_CONFIGURATION_HANDLE>(kConfigurationHandleBase | uintptr_t(mGeneration) << 12),
        [this](uint8_t endpoint) { return HandleFor(endpoint); });
    FinishLocked(t, usbsim::StatusesFor(USBD_STATUS_SUCCESS));
}

void RealPort::ResetPipe(Transfer& t)
{
    uint8_t endpoint = 0;
    {
        Locked lock(*this);
        Pipe* pipe = PipeLocked(t.urb->UrbPipeRequest.PipeHandle);
        if (pipe == nullptr) {
            FinishLocked(t, usbsim::StatusesFor(USBD_STATUS_INVALID_PIPE_HANDLE));
            return;
        }
        endpoint = pipe->endpoint;
    }
    const int error = libusb_clear_halt(mHandle, endpoint);
    Locked lock(*this);
    FinishLocked(t, usbsim::StatusesFor(error == LIBUSB_SUCCESS ? USBD_STATUS_SUCCESS : UsbdStatusOfError(error)));
}

void RealPort::AbortPipeLocked(Transfer& t)
{
    const uintptr_t handle = reinterpret_cast<uintptr_t>(t.urb->UrbPipeRequest.PipeHandle);
    if (PipeLocked(t.urb->UrbPipeRequest.PipeHandle) == nullptr) {
        FinishLocked(t, usbsim::StatusesFor(USBD_STATUS_INVALID_PIPE_HANDLE));
        return;
    }
    t.pipe = handle;
    t.abort = true;
    CancelInFlightLocked(handle);
    CheckAbortsLocked(handle);
}

void RealPort::BulkLocked(Transfer& t)
{
    auto& request = t.urb->UrbBulkOrInterruptTransfer;
    Pipe* pipe = PipeLocked(request.PipeHandle);
    if (pipe == nullptr || (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt)) {
        FinishLocked(t, usbsim::StatusesFor(USBD_STATUS_INVALID_PIPE_HANDLE));
        return;
    }
    if (!ResolveBuffer(&t.buffer, &t.capacity, request.TransferBuffer, request.TransferBufferMDL,
                       request.TransferBufferLength) ||
        request.TransferBufferLength > INT32_MAX) {
        FinishLocked(t, usbsim::StatusesFor(USBD_STATUS_INVALID_PARAMETER));
        return;
    }
    t.pipe = reinterpret_cast<uintptr_t>(request.PipeHandle);
    t.endpoint = pipe->endpoint;
    t.in = usbsim::IsInEndpoint(pipe->endpoint);
    libusb_transfer* xfer = libusb_alloc_transfer(0);
    if (xfer == nullptr) {
        FinishLocked(t, usbsim::StatusesFor(USBD_STATUS_INSUFFICIENT_RESOURCES));
        return;
    }
    // No time-out of libusb's: the driver cancels what it no longer wants.
    if (pipe->type == UsbdPipeTypeBulk) {
        libusb_fill_bulk_transfer(xfer, mHandle, pipe->endpoint, t.buffer, int(t.capacity), TransferDone, &t, 0);
    } else {
        libusb_fill_interrupt_transfer(xfer, mHandle, pipe->endpoint, t.buffer, int(t.capacity), TransferDone, &t, 0);
    }
    t.xfer = xfer;
    if (SubmitLocked(t)) {
        pipe->inFlight++;
        pipe->peakInFlight = std::max(pipe->peakInFlight, pipe->inFlight);
    }
}

void RealPort::ControlLocked(Transfer& t, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index)
{
    const uint16_t length = static_cast<uint16_t>(t.capacity);
    t.control.assign(LIBUSB_CONTROL_SETUP_SIZE + length, 0);
    libusb_fill_control_setup(t.control.data(), requestType, request, value, index, length);
    if (!t.in && length > 0) {
        std::memcpy(t.control.data() + LIBUSB_CONTROL_SETUP_SIZE, t.buffer, length);
    }
    libusb_transfer* xfer = libusb_alloc_transfer(0);
    if (xfer == nullptr) {
        FinishLocked(t, usbsim::StatusesFor(USBD_STATUS_INSUFFICIENT_RESOURCES));
        return;
    }
    libusb_fill_control_transfer(xfer, mHandle, t.control.data(), TransferDone, &t, 0);
    t.xfer = xfer;
    SubmitLocked(t);
}

}  // namespace usbreal
