// IOCTL_INTERNAL_USB_SUBMIT_URB: reading a request block, one handler per
// URB function, the pipes a configuration opens. The wire work behind the
// handlers is in bus_wire.cpp.
#include "usbsim/bus_port.h"
#include "usbsim/urb_entry.h"
#include "usbsim/urb_functions.h"

#include "host/core/host.h"

#include <algorithm>
#include <cstring>

namespace usbsim {

namespace {

// The low 32 bits of both bases are zero, leaving room for the generation and endpoint that are
// ORed in. The values need a 64-bit uintptr_t.
constexpr uintptr_t kPipeHandleBase = 0x0B0500000000ull;
constexpr uintptr_t kConfigurationHandleBase = 0x0C0F00000000ull;

// The client's buffer: the MDL's when there is one (it must describe at
// least length bytes), else the pointer. False when length bytes cannot be
// reached.
bool ResolveBuffer(Transfer& t, PVOID buffer, PMDL mdl, ULONG length)
{
    // A zero-length request succeeds with no buffer, so handlers have to allow for a null
    // t.buffer. On failure capacity is already set; Describe clears it again.
    t.capacity = length;
    if (length == 0) {
        return true;
    }
    if (mdl != nullptr) {
        if (MmGetMdlByteCount(mdl) < length) {
            return false;
        }
        t.buffer = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    } else {
        t.buffer = static_cast<uint8_t*>(buffer);
    }
    return t.buffer != nullptr;
}

SetupPacket Setup(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    return {requestType, request, value, index, length};
}

}  // namespace

NTSTATUS BusPort::InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp)
{
    NTSTATUS status;
    auto owned = EnterUrb<Transfer>(irp, &status, [&] { return BusDevice::InternalDeviceControl(pdo, irp); });
    if (!owned) {
        return status;
    }
    Transfer* t = owned.get();
    t->id = mTrace->NextId();

    Locked lock(*this);
    Describe(*t);
    UrbEvent submitted = TraceEvent(*t, UrbStage::Submitted);
    submitted.length = t->capacity;
    submitted.setup = t->setup;
    if (!t->in && t->buffer != nullptr && mTrace->KeepsData()) {
        submitted.data.assign(t->buffer, t->buffer + t->capacity);
    }
    mTrace->Record(std::move(submitted));

    mTransfers.Hold(std::move(owned));
    StartLocked(*t);
    if (!mGone && !mClosed) {
        ArmTimerLocked(NowMs());  // the request may have given the device something to do later
    }
    return SettleAtDispatch(t, lock);
}

// Reads what the request puts on the wire, for the trace and the handlers.
void BusPort::Describe(Transfer& t)
{
    URB* urb = t.urb;
    if (urb->UrbHeader.Length < MinimumLength(t.function)) {
        t.malformed = true;
        return;
    }
    switch (t.function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: {
        t.type = WireType::Control;
        const PUSB_CONFIGURATION_DESCRIPTOR configuration = urb->UrbSelectConfiguration.ConfigurationDescriptor;
        if (configuration == nullptr) {
            t.setup = Setup(0, kSetConfiguration, 0, 0, 0);
            break;
        }
        t.selectionStatus = PlanSelection(*urb, &t.selection);
        if (USBD_SUCCESS(t.selectionStatus)) {
            t.setup = Setup(0, kSetConfiguration, t.selection.configurationValue, 0, 0);
        } else {
            t.type = WireType::None;
        }
        break;
    }
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        if (Pipe* pipe = PipeLocked(urb->UrbPipeRequest.PipeHandle)) {
            t.pipe = reinterpret_cast<uintptr_t>(urb->UrbPipeRequest.PipeHandle);
            t.pipeEndpoint = pipe->endpoint;
            if (t.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
                t.type = WireType::Control;
                t.setup = Setup(kRecipientEndpoint, kClearFeature, kFeatureEndpointHalt, pipe->endpoint, 0);
            } else {
                t.endpoint = pipe->endpoint;
            }
        }
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        auto& request = urb->UrbBulkOrInterruptTransfer;
        t.flags = request.TransferFlags;
        Pipe* pipe = PipeLocked(request.PipeHandle);
        if (pipe == nullptr) {
            break;
        }
        t.pipe = reinterpret_cast<uintptr_t>(request.PipeHandle);
        t.pipeEndpoint = pipe->endpoint;
        t.endpoint = pipe->endpoint;
        t.in = IsInEndpoint(pipe->endpoint);
        t.interval = pipe->interval;
        if (pipe->type == UsbdPipeTypeBulk || pipe->type == UsbdPipeTypeInterrupt) {
            t.type = pipe->type == UsbdPipeTypeBulk ? WireType::Bulk : WireType::Interrupt;
        }
        t.malformed =
            !ResolveBuffer(t, request.TransferBuffer, request.TransferBufferMDL, request.TransferBufferLength);
        break;
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto& request = urb->UrbControlDescriptorRequest;
        t.type = WireType::Control;
        t.in = true;
        t.endpoint = kEndpointDirectionIn;
        t.flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        t.descriptorType = request.DescriptorType;
        const ULONG length = std::min<ULONG>(request.TransferBufferLength, 0xFFFF);
        t.setup = Setup(kRequestDirectionIn, kGetDescriptor,
                        USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(request.DescriptorType, request.Index), request.LanguageId,
                        static_cast<uint16_t>(length));
        t.malformed = !ResolveBuffer(t, request.TransferBuffer, request.TransferBufferMDL, length);
        break;
    }
    default:
        if (IsVendorOrClassFunction(t.function)) {
            auto& request = urb->UrbControlVendorClassRequest;
            t.type = WireType::Control;
            t.flags = request.TransferFlags;
            t.in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            t.endpoint = t.in ? kEndpointDirectionIn : 0;
            const uint8_t requestType =
                (t.in ? kRequestDirectionIn : 0) | RequestTypeOf(t.function) | request.RequestTypeReservedBits;
            t.setup = Setup(requestType, request.Request, request.Value, request.Index,
                            static_cast<uint16_t>(std::min<ULONG>(request.TransferBufferLength, 0xFFFF)));
            t.malformed =
                request.TransferBufferLength > 0xFFFF ||
                !ResolveBuffer(t, request.TransferBuffer, request.TransferBufferMDL, request.TransferBufferLength);
        }
        break;
    }
    if (t.malformed) {
        t.type = WireType::None;
        t.buffer = nullptr;
        t.capacity = 0;
    }
}

void BusPort::StartLocked(Transfer& t)
{
    if (mGone || mClosed) {
        FinishLocked(t, StatusesFor(USBD_STATUS_DEVICE_GONE));
        return;
    }
    if (t.malformed) {
        FinishLocked(t, StatusesFor(USBD_STATUS_INVALID_PARAMETER));
        return;
    }
    if (const std::optional<PlannedOutcome> plan = mPlans.Take({t.function, t.pipeEndpoint, t.descriptorType})) {
        if (plan->vanish) {
            GoneLocked();  // fails this request with the others the bus holds
            return;
        }
        if (plan->unanswered) {
            return;
        }
        if (plan->statuses) {
            FinishLocked(t, *plan->statuses);
            return;
        }
        t.limit = plan->shortLength;
    }
    switch (t.function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: SelectConfigurationLocked(t); break;
    case URB_FUNCTION_ABORT_PIPE: AbortPipeLocked(t); break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: TransferLocked(t); break;
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: ResetPipeLocked(t); break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: ControlLocked(t); break;
    default:
        if (IsVendorOrClassFunction(t.function)) {
            ControlLocked(t);
        } else {
            FinishLocked(t, StatusesFor(USBD_STATUS_INVALID_URB_FUNCTION));
        }
        break;
    }
}

// ---------------------------------------------------------------- pipes

Pipe* BusPort::PipeLocked(USBD_PIPE_HANDLE handle)
{
    const auto pipe = mPipes.find(reinterpret_cast<uintptr_t>(handle));
    return pipe == mPipes.end() ? nullptr : &pipe->second;
}

// Handles are never reused: each selection has its own generation.
USBD_PIPE_HANDLE BusPort::HandleFor(uint8_t endpointAddress) const
{
    // Generation 2 and endpoint 0x81 give 0x0B0500000281. Handles of an earlier configuration
    // therefore miss in mPipes, even for the same endpoint address.
    return reinterpret_cast<USBD_PIPE_HANDLE>(kPipeHandleBase | uintptr_t(mConfigurationGeneration) << 8 |
                                              endpointAddress);
}

// Every pipe closes; what was outstanding on them is cancelled.
void BusPort::ClosePipesLocked()
{
    for (const auto& t : mTransfers) {
        if (t->function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && t->pipe != 0) {
            FinishLocked(*t, StatusesFor(USBD_STATUS_CANCELED));
        }
    }
    mPipes.clear();
    mPolledPipes.clear();
    mConfigured = false;
}

void BusPort::SelectConfigurationLocked(Transfer& t)
{
    if (!USBD_SUCCESS(t.selectionStatus)) {
        FinishLocked(t, StatusesFor(t.selectionStatus));
        return;
    }
    uint32_t delayMs = 0;
    ControlReply reply = mDevice->Control(*t.setup, {}, NowMs());
    delayMs = reply.delayMs;
    for (const InterfaceSpec& interface : t.selection.interfaces) {
        if (reply.status != ControlStatus::Ack || interface.alternate == 0) {
            continue;
        }
        const ControlReply alternate = mDevice->Control(
            Setup(kRecipientInterface, kSetInterface, interface.alternate, interface.number, 0), {}, NowMs());
        reply.status = alternate.status;
        delayMs = std::max(delayMs, alternate.delayMs);
    }
    switch (reply.status) {
    case ControlStatus::Gone: GoneLocked(); return;
    case ControlStatus::NoResponse: return;  // outstanding until cancelled
    case ControlStatus::Stall: t.replyStatus = USBD_STATUS_SET_CONFIG_FAILED; break;
    case ControlStatus::Ack: {
        const size_t queued = mReady.size();
        ClosePipesLocked();
        t.completeLater = mReady.size() > queued;  // after the cancelled transfers, as the pipes close first
        if (t.urb->UrbSelectConfiguration.ConfigurationDescriptor != nullptr) {
            mConfigurationGeneration++;
            for (const InterfaceSpec& interface : t.selection.interfaces) {
                for (const PipeSpec& spec : interface.pipes) {
                    Pipe pipe;
                    pipe.endpoint = spec.endpointAddress;
                    pipe.type = spec.type;
                    pipe.packetBytes = PacketBytes(spec.maxPacketSize);
                    pipe.interval = spec.interval;
                    Pipe& added = mPipes[reinterpret_cast<uintptr_t>(HandleFor(spec.endpointAddress))];
                    added = std::move(pipe);
                    if (added.type == UsbdPipeTypeInterrupt) {
                        mPolledPipes.push_back(&added);
                    }
                }
            }
            WriteSelection(*t.urb, t.selection,
                           reinterpret_cast<USBD_CONFIGURATION_HANDLE>(kConfigurationHandleBase |
                                                                       uintptr_t(mConfigurationGeneration) << 12),
                           [this](uint8_t endpoint) { return HandleFor(endpoint); });
            mConfigured = true;
        }
        break;
    }
    }
    AnswerLocked(t, delayMs);
}

void BusPort::AbortPipeLocked(Transfer& t)
{
    if (!t.pipeEndpoint) {
        FinishLocked(t, StatusesFor(USBD_STATUS_INVALID_PIPE_HANDLE));
        return;
    }
    // An endpoint listed here lets that many aborts succeed without cancelling anything: with a
    // count of 2, the third abort is the first to cancel transfers.
    const auto kept = mKeptThroughAborts.find(*t.pipeEndpoint);
    if (kept != mKeptThroughAborts.end()) {
        if (--kept->second == 0) {
            mKeptThroughAborts.erase(kept);
        }
        FinishLocked(t, StatusesFor(USBD_STATUS_SUCCESS));
        return;
    }
    const size_t queued = mReady.size();
    for (const auto& other : mTransfers) {
        // The abort carries the same pipe handle as its targets, so the function check keeps it
        // from cancelling itself.
        if (other->function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && other->pipe == t.pipe) {
            FinishLocked(*other, StatusesFor(USBD_STATUS_CANCELED));
        }
    }
    // The abort completes once the pipe's transfers have.
    t.completeLater = mReady.size() > queued;
    FinishLocked(t, StatusesFor(USBD_STATUS_SUCCESS));
}

void BusPort::ResetPipeLocked(Transfer& t)
{
    // The lookup also guards the setup packet below, which Describe fills only for a known pipe.
    Pipe* pipe = PipeLocked(reinterpret_cast<USBD_PIPE_HANDLE>(t.pipe));
    if (pipe == nullptr) {
        FinishLocked(t, StatusesFor(USBD_STATUS_INVALID_PIPE_HANDLE));
        return;
    }
    uint32_t delayMs = 0;
    const ControlStatus status = DeviceControlLocked(t, *t.setup, {}, &delayMs);
    if (status == ControlStatus::Gone || status == ControlStatus::NoResponse) {
        return;
    }
    // Any other reply leaves the halt in force, though the request is still answered and the pipe
    // pumped.
    if (status == ControlStatus::Ack) {
        pipe->halted = false;
    }
    AnswerLocked(t, delayMs);
    // Runs after halted has been updated, so that transfers queued on the pipe see its new state.
    PumpLocked(*pipe);
}

void BusPort::ControlLocked(Transfer& t)
{
    // Empty for an IN request or one without a buffer; otherwise a view of the client's own
    // buffer, not a copy.
    const std::span<const uint8_t> outData =
        t.in || t.buffer == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(t.buffer, t.capacity);
    uint32_t delayMs = 0;
    const ControlStatus status = DeviceControlLocked(t, *t.setup, outData, &delayMs);
    if (status != ControlStatus::Gone && status != ControlStatus::NoResponse) {
        AnswerLocked(t, delayMs);
    }
}

void BusPort::GoneLocked()
{
    if (mGone) {
        return;
    }
    mGone = true;
    if (!mDisconnected) {
        mDetachReported = true;  // the hub learns of it from the DPC
        KickLocked();
    }
    FailOutstandingLocked(StatusesFor(USBD_STATUS_DEVICE_GONE));
    CancelTimerLocked();
}

}  // namespace usbsim
