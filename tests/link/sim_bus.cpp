/*
 * Stands in for the USB bus driver: it turns each URB into calls on a simulated device and
 * completes the IRP with the result. InternalDeviceControl records the URB in the trace and hands
 * it to Dispatch. Control requests and OUT transfers are finished before they return, while IN
 * transfers are parked until ServeIn can fill them. mMutex guards the parked list, the trace, the
 * configuration and the failure counter. It is released before the device is called or an IRP
 * completed, since either may lead back into this class.
 */
#include "tests/link/sim_bus.h"

#include "host/core.h"

#include <algorithm>
#include <cstring>

namespace linktest {

namespace {

// Pipe handles are numbers, not pointers: endpoint 0x82 becomes 0x5082, and EndpointOf subtracts
// the base again.
constexpr uintptr_t kPipeHandleBase = 0x5000;
constexpr uint16_t kLargestDescriptorSet = 4096;

uint8_t* BufferOf(PVOID buffer, PMDL mdl)
{
    // When an MDL is given it decides, and the plain buffer pointer is ignored.
    return static_cast<uint8_t*>(mdl != nullptr ? MmGetMdlVirtualAddress(mdl) : buffer);
}

uint8_t EndpointOf(USBD_PIPE_HANDLE handle)
{
    return static_cast<uint8_t>(reinterpret_cast<uintptr_t>(handle) - kPipeHandleBase);
}

USBD_PIPE_HANDLE HandleOf(uint8_t endpoint)
{
    return reinterpret_cast<USBD_PIPE_HANDLE>(kPipeHandleBase + endpoint);
}

size_t Next(const std::vector<uint8_t>& set, size_t at)
{
    // A descriptor shorter than its own two-byte head, or one running past the end, ends the walk
    // by returning the set's size. A length of 0 would otherwise keep a caller's loop at the same
    // place forever.
    if (at + 2 > set.size() || set[at] < 2 || at + set[at] > set.size()) {
        return set.size();
    }
    return at + set[at];
}

bool Is(const std::vector<uint8_t>& set, size_t at, uint8_t type, size_t length)
{
    // The bounds are checked before any byte is read. A true result lets the caller index up to
    // length - 1 from at, such as set[at + 6] of a 7-byte endpoint descriptor.
    return at + length <= set.size() && set[at] >= length && set[at + 1] == type;
}

}  // namespace

SimBus::SimBus(std::shared_ptr<usbsim::UsbDevice> device) : mDevice(std::move(device))
{
    // Registered before the attach, so that nothing the device reports from then on is missed.
    mDevice->SetListener(this);
    mDevice->Attach(NowMs());
}

SimBus::~SimBus()
{
    // The device is shared and may outlive the bus, so it must not keep a pointer to it.
    mDevice->SetListener(nullptr);
}

uint64_t SimBus::NowMs() const
{
    // The host clock counts 100 ns units: 30000 becomes 3 ms, and fractions are cut off.
    return static_cast<uint64_t>(host::Now()) / 10000;
}

NTSTATUS SimBus::InternalDeviceControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    URB* urb = static_cast<URB*>(stack->Parameters.Others.Argument1);
    UrbTrace record;
    record.function = urb->UrbHeader.Function;
    if (record.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        auto& transfer = urb->UrbBulkOrInterruptTransfer;
        record.endpoint = EndpointOf(transfer.PipeHandle);
        // OUT data is copied now because its owner may reuse the buffer after completion. IN data
        // is added to the record once the transfer has been filled.
        if (!(transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN)) {
            const uint8_t* data = BufferOf(transfer.TransferBuffer, transfer.TransferBufferMDL);
            record.data.assign(data, data + transfer.TransferBufferLength);
        }
    } else if (record.function == URB_FUNCTION_ABORT_PIPE ||
               record.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
        record.endpoint = EndpointOf(urb->UrbPipeRequest.PipeHandle);
    }
    size_t trace;
    {
        std::lock_guard guard(mMutex);
        // The index counts from the first request ever recorded, not from the last clear, so it
        // stays valid when ClearTrace empties the list.
        trace = mTraceBase + mTrace.size();
        mTrace.push_back(record);
    }
    return Dispatch(irp, urb, trace);
}

NTSTATUS SimBus::Dispatch(PIRP irp, URB* urb, size_t trace)
{
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        return Descriptor(irp, urb, trace);
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return Select(irp, urb, trace);
    case URB_FUNCTION_CLASS_INTERFACE:
        return ClassRequest(irp, urb, trace, usbsim::kRecipientInterface);
    case URB_FUNCTION_CLASS_ENDPOINT:
        return ClassRequest(irp, urb, trace, usbsim::kRecipientEndpoint);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return Transfer(irp, urb, trace);
    case URB_FUNCTION_ABORT_PIPE:
        return Abort(irp, urb, trace);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        return Reset(irp, urb, trace);
    default:
        // An unsupported function is completed with an error, so its sender is not left waiting.
        return Finish(irp, urb, trace, STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

NTSTATUS SimBus::Finish(PIRP irp, URB* urb, size_t trace, NTSTATUS status, USBD_STATUS urbStatus)
{
    {
        std::lock_guard guard(mMutex);
        // Written before the completion, so that whoever the completion wakes already finds the
        // status in the trace. Neither the URB nor the IRP may be touched after
        // IofCompleteRequest, as their owner may free them.
        AtLocked(trace).status = status;
    }
    urb->UrbHeader.Status = urbStatus;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    KIRQL irql;
    // USB host controllers normally complete transfers from a DPC, so completion routines run at
    // DISPATCH_LEVEL here too.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(irql);
    return status;
}

NTSTATUS SimBus::Descriptor(PIRP irp, URB* urb, size_t trace)
{
    auto& request = urb->UrbControlDescriptorRequest;
    // The setup packet's length has 16 bits. A buffer of 0x10000 bytes asks for 0xFFFF, where a
    // plain cast would ask for 0.
    const uint16_t length = static_cast<uint16_t>(std::min<ULONG>(request.TransferBufferLength, 0xFFFF));
    const usbsim::SetupPacket setup{usbsim::kRequestDirectionIn, usbsim::kGetDescriptor,
                                    static_cast<uint16_t>(request.DescriptorType << 8 | request.Index),
                                    request.LanguageId, length};
    usbsim::ControlReply reply = mDevice->Control(setup, {}, NowMs());
    if (reply.status != usbsim::ControlStatus::Ack) {
        return Finish(irp, urb, trace, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    }
    std::memcpy(BufferOf(request.TransferBuffer, request.TransferBufferMDL), reply.data.data(), reply.data.size());
    // Tells the caller how much arrived, which may be less than it asked for.
    request.TransferBufferLength = static_cast<ULONG>(reply.data.size());
    return Finish(irp, urb, trace, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

// Fills every interface information from the device's descriptor set and
// gives each pipe a handle made from its endpoint address.
NTSTATUS SimBus::Select(PIRP irp, URB* urb, size_t trace)
{
    auto& select = urb->UrbSelectConfiguration;
    // A null descriptor means unconfigure, sent to the device as configuration value 0; there are
    // then no interfaces to fill in.
    const uint16_t value = select.ConfigurationDescriptor == nullptr ? 0 : select.ConfigurationDescriptor->bConfigurationValue;
    (void)mDevice->Control({0, usbsim::kSetConfiguration, value, 0, 0}, {}, NowMs());
    if (select.ConfigurationDescriptor == nullptr) {
        return Finish(irp, urb, trace, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    // 0x0200 asks for descriptor type 2, configuration, at index 0; the reply carries the
    // interface and endpoint descriptors behind it.
    const usbsim::SetupPacket read{usbsim::kRequestDirectionIn, usbsim::kGetDescriptor, 0x0200, 0, kLargestDescriptorSet};
    const std::vector<uint8_t> set = mDevice->Control(read, {}, NowMs()).data;
    auto* end = reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length;
    // The entries vary in size with their number of pipes, so each step uses the entry's own
    // Length, and the URB's length marks the end.
    for (auto* info = &select.Interface; reinterpret_cast<uint8_t*>(info) < end;
         info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(info) + info->Length)) {
        size_t at = 0;
        // Looks for a 9-byte interface descriptor (type 4) with the wanted number and alternate
        // setting 0.
        while (at < set.size() && !(Is(set, at, 4, 9) && set[at + 2] == info->InterfaceNumber && set[at + 3] == 0)) {
            at = Next(set, at);
        }
        if (at >= set.size()) {
            return Finish(irp, urb, trace, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        }
        info->Class = set[at + 5];
        info->SubClass = set[at + 6];
        info->Protocol = set[at + 7];
        for (ULONG i = 0; i < info->NumberOfPipes; i++) {
            // Moves on at least once, so each pipe takes the next endpoint descriptor (type 5) in
            // the set's order, passing over other types. Running out of descriptors fails the
            // whole request.
            do {
                at = Next(set, at);
            } while (at < set.size() && !Is(set, at, 5, 7));
            if (at >= set.size()) {
                return Finish(irp, urb, trace, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
            }
            USBD_PIPE_INFORMATION& pipe = info->Pipes[i];
            pipe.EndpointAddress = set[at + 2];
            // The low two bits hold the transfer type, whose values match USBD_PIPE_TYPE: 2 is
            // bulk and 3 is interrupt.
            pipe.PipeType = static_cast<USBD_PIPE_TYPE>(set[at + 3] & 3);
            // The size is little-endian: bytes 0x00 and 0x02 give 512.
            pipe.MaximumPacketSize = static_cast<USHORT>(set[at + 4] | set[at + 5] << 8);
            pipe.Interval = set[at + 6];
            pipe.PipeHandle = HandleOf(pipe.EndpointAddress);
        }
    }
    {
        std::lock_guard guard(mMutex);
        // Kept only after every interface was matched; FillFromDevice looks up packet sizes in it.
        mConfiguration = set;
    }
    return Finish(irp, urb, trace, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

NTSTATUS SimBus::ClassRequest(PIRP irp, URB* urb, size_t trace, uint8_t recipient)
{
    auto& request = urb->UrbControlVendorClassRequest;
    const bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    const usbsim::SetupPacket setup{
        static_cast<uint8_t>((in ? usbsim::kRequestDirectionIn : 0) | usbsim::kRequestTypeClass | recipient),
        request.Request, request.Value, request.Index, static_cast<uint16_t>(request.TransferBufferLength)};
    {
        std::lock_guard guard(mMutex);
        // Stored before the device is asked, so that a refused request also shows its setup packet
        // in the trace.
        AtLocked(trace).setup = setup;
    }
    usbsim::ControlReply reply = mDevice->Control(setup, {}, NowMs());
    if (reply.status != usbsim::ControlStatus::Ack) {
        return Finish(irp, urb, trace, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    }
    if (in) {
        std::memcpy(BufferOf(request.TransferBuffer, request.TransferBufferMDL), reply.data.data(), reply.data.size());
        request.TransferBufferLength = static_cast<ULONG>(reply.data.size());
        std::lock_guard guard(mMutex);
        AtLocked(trace).data = reply.data;
    }
    const NTSTATUS status = Finish(irp, urb, trace, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    // The request may have changed what the device has to send, so waiting IN transfers are
    // offered another chance.
    ServeIn();
    return status;
}

NTSTATUS SimBus::Transfer(PIRP irp, URB* urb, size_t trace)
{
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    const uint8_t endpoint = EndpointOf(transfer.PipeHandle);
    if (transfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
        // Marked before parking, because once it is on the list another thread may complete it.
        // For the same reason STATUS_PENDING is returned even if ServeIn has finished it already.
        IoMarkIrpPending(irp);
        Park({irp, urb, endpoint, {}, trace});
        ServeIn();
        return STATUS_PENDING;
    }
    bool fail = false;
    {
        std::lock_guard guard(mMutex);
        // Counts down to the chosen transfer: set to 2, the first one leaves 1 and passes, the
        // second reaches 0 and fails. At 0 the counter is off and later transfers pass.
        fail = mFailBulkOut != 0 && --mFailBulkOut == 0;
    }
    if (fail) {
        // The failed transfer is not shown to the device, so the instrument does not see this
        // message.
        return Finish(irp, urb, trace, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING);
    }
    const uint8_t* data = BufferOf(transfer.TransferBuffer, transfer.TransferBufferMDL);
    const usbsim::OutStatus out =
        mDevice->DataOut(endpoint, std::span<const uint8_t>(data, transfer.TransferBufferLength), NowMs());
    if (out != usbsim::OutStatus::Ack) {
        return Finish(irp, urb, trace, STATUS_UNSUCCESSFUL,
                      out == usbsim::OutStatus::Gone ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_STALL_PID);
    }
    const NTSTATUS status = Finish(irp, urb, trace, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    // A command may have made an answer available to a read that is already waiting.
    ServeIn();
    return status;
}

NTSTATUS SimBus::Abort(PIRP irp, URB* urb, size_t trace)
{
    const uint8_t endpoint = EndpointOf(urb->UrbPipeRequest.PipeHandle);
    std::vector<Pending> cancelled;
    {
        std::lock_guard guard(mMutex);
        for (auto it = mPending.begin(); it != mPending.end();) {
            // A null result means that a cancel is already under way and its routine owns the IRP.
            // The entry then stays on the list for CancelPending to take.
            if (it->endpoint == endpoint && IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
                cancelled.push_back(std::move(*it));
                it = mPending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Completed after the lock is released, since a completion routine may submit a new transfer.
    // The abort itself finishes last, after the transfers it cancelled.
    for (Pending& pending : cancelled) {
        Finish(pending.irp, pending.urb, pending.trace, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    return Finish(irp, urb, trace, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

NTSTATUS SimBus::Reset(PIRP irp, URB* urb, size_t trace)
{
    const uint8_t endpoint = EndpointOf(urb->UrbPipeRequest.PipeHandle);
    (void)mDevice->Control({usbsim::kRecipientEndpoint, usbsim::kClearFeature, usbsim::kFeatureEndpointHalt, endpoint, 0},
                           {}, NowMs());
    // Succeeds whatever the device replied to the request to clear the halt.
    return Finish(irp, urb, trace, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

void SimBus::Park(Pending pending)
{
    PIRP irp = pending.irp;
    // CancelPending finds the bus through this field, so it is set before the routine is
    // installed.
    irp->Tail.Overlay.DriverContext[0] = this;
    {
        std::lock_guard guard(mMutex);
        // Listing and arming share one lock: a cancel routine that starts at once waits in Unpark
        // until the entry can be found.
        mPending.push_back(std::move(pending));
        IoSetCancelRoutine(irp, CancelPending);
    }
    Pending taken;
    // Catches a cancel that came before the routine was installed and therefore called nothing.
    // Getting the routine back non-null proves that it has not run, so the IRP is completed here;
    // on null, CancelPending does it.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr && Unpark(irp, &taken)) {
        Finish(taken.irp, taken.urb, taken.trace, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
}

// Whoever removes the entry from the list completes its IRP; false means that another path has
// taken it, and the caller must leave it alone.
bool SimBus::Unpark(PIRP irp, Pending* taken)
{
    std::lock_guard guard(mMutex);
    auto it = std::find_if(mPending.begin(), mPending.end(), [irp](const Pending& p) { return p.irp == irp; });
    if (it == mPending.end()) {
        return false;
    }
    *taken = std::move(*it);
    mPending.erase(it);
    return true;
}

void SimBus::CancelPending(PDEVICE_OBJECT, PIRP irp)
{
    // The I/O manager calls this routine with the cancel spin lock held, and it has to be given
    // back before the IRP is completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = static_cast<SimBus*>(irp->Tail.Overlay.DriverContext[0]);
    Pending taken;
    if (self->Unpark(irp, &taken)) {
        self->Finish(taken.irp, taken.urb, taken.trace, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
}

void SimBus::InReady(uint8_t)
{
    // The endpoint is ignored because ServeIn looks at every endpoint with a waiting transfer.
    ServeIn();
}

// The oldest waiting transfer of each endpoint is offered the device's
// packets. A transfer being filled is off the list (its cancel routine
// cleared) and goes back to the front when the device has nothing yet.
void SimBus::ServeIn()
{
    {
        std::lock_guard guard(mMutex);
        // Only one call serves at a time. One that arrives meanwhile, from another thread or from
        // a completion routine inside this loop, leaves a note and returns. This keeps packets in
        // order and stops completions from nesting ever deeper.
        if (mServing) {
            mServeAgain = true;
            return;
        }
        mServing = true;
    }
    for (;;) {
        // Endpoints already tried in this round. Each gets one transfer offered per round, so an
        // endpoint without data cannot keep the inner loop running.
        std::vector<uint8_t> served;
        for (;;) {
            Pending pending;
            {
                std::lock_guard guard(mMutex);
                auto it = std::find_if(mPending.begin(), mPending.end(), [&](const Pending& p) {
                    return std::find(served.begin(), served.end(), p.endpoint) == served.end();
                });
                if (it == mPending.end()) {
                    break;
                }
                served.push_back(it->endpoint);
                if (IoSetCancelRoutine(it->irp, nullptr) == nullptr) {
                    continue;  // its cancel routine owns it
                }
                pending = std::move(*it);
                mPending.erase(it);
            }
            // True means the transfer is over, with data or with a failure; bytes that came before
            // a failure are delivered too.
            if (FillFromDevice(pending)) {
                auto& transfer = pending.urb->UrbBulkOrInterruptTransfer;
                std::memcpy(BufferOf(transfer.TransferBuffer, transfer.TransferBufferMDL), pending.bytes.data(),
                            pending.bytes.size());
                transfer.TransferBufferLength = static_cast<ULONG>(pending.bytes.size());
                {
                    std::lock_guard guard(mMutex);
                    AtLocked(pending.trace).data = pending.bytes;
                }
                const bool failed = pending.failure != USBD_STATUS_SUCCESS;
                Finish(pending.irp, pending.urb, pending.trace, failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS,
                       pending.failure);
            } else {
                // Saved because pending is moved back into the list below.
                PIRP irp = pending.irp;
                {
                    std::lock_guard guard(mMutex);
                    // Goes in ahead of newer transfers for the same endpoint, or at the end if
                    // there are none, and keeps the bytes gathered so far. The next packet
                    // therefore continues this transfer and not a later one.
                    auto at = std::find_if(mPending.begin(), mPending.end(),
                                           [&](const Pending& p) { return p.endpoint == pending.endpoint; });
                    mPending.insert(at, std::move(pending));
                    IoSetCancelRoutine(irp, CancelPending);
                }
                // A cancel that came while the transfer was off the list.
                Pending taken;
                if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr && Unpark(irp, &taken)) {
                    Finish(taken.irp, taken.urb, taken.trace, STATUS_CANCELLED, USBD_STATUS_CANCELED);
                }
            }
        }
        std::lock_guard guard(mMutex);
        // The note is checked and mServing cleared under one lock. A call arriving now either left
        // its note in time for another round or finds mServing false and serves by itself.
        if (!mServeAgain) {
            mServing = false;
            return;
        }
        mServeAgain = false;
    }
}

bool SimBus::FillFromDevice(Pending& pending)
{
    const ULONG capacity = pending.urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    // Used when the endpoint is not in the stored configuration.
    size_t packetSize = 64;
    {
        std::lock_guard guard(mMutex);
        for (size_t at = 0; at < mConfiguration.size(); at = Next(mConfiguration, at)) {
            if (Is(mConfiguration, at, 5, 7) && mConfiguration[at + 2] == pending.endpoint) {
                packetSize = mConfiguration[at + 4] | mConfiguration[at + 5] << 8;
            }
        }
    }
    // Ends at a full buffer or a short packet. With 512-byte packets, a 1000-byte answer arrives
    // as 512 and 488, and the second ends it. An answer of exactly 512 bytes in a larger buffer
    // leaves the transfer waiting for another packet, which may be empty. A capacity of 0 finishes
    // without asking the device.
    while (pending.bytes.size() < capacity) {
        usbsim::InPacket packet = mDevice->DataIn(pending.endpoint, NowMs());
        if (packet.status == usbsim::PacketStatus::Stall || packet.status == usbsim::PacketStatus::Gone) {
            pending.failure =
                packet.status == usbsim::PacketStatus::Gone ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_STALL_PID;
            return true;
        }
        if (packet.status != usbsim::PacketStatus::Data) {
            // Nothing to send yet: the bytes gathered stay in pending, and the caller puts it back
            // on the list.
            return false;
        }
        const size_t room = capacity - pending.bytes.size();
        // A packet larger than the room left is cut to fit the caller's buffer.
        pending.bytes.insert(pending.bytes.end(), packet.data.begin(),
                             packet.data.begin() + std::min(room, packet.data.size()));
        if (packet.data.size() < packetSize) {
            return true;
        }
    }
    return true;
}

std::vector<UrbTrace> SimBus::Trace()
{
    std::lock_guard guard(mMutex);
    return mTrace;
}

void SimBus::ClearTrace()
{
    std::lock_guard guard(mMutex);
    // After 5 records are cleared the base is 5, and the next record gets index 5 at position 0. A
    // request still open with index 3 then falls below the base, and AtLocked gives it the scratch
    // record.
    mTraceBase += mTrace.size();
    mTrace.clear();
}

// Records of requests still outstanding when the trace was cleared go to a
// scratch record.
UrbTrace& SimBus::AtLocked(size_t trace)
{
    // The caller must hold mMutex, and the reference is good only while it does, since a new
    // record may move the vector's contents.
    if (trace < mTraceBase) {
        return mDropped;
    }
    return mTrace[trace - mTraceBase];
}

void SimBus::FailBulkOut(uint32_t nth)
{
    std::lock_guard guard(mMutex);
    // Replaces a count still running; 0 switches the failure off.
    mFailBulkOut = nth;
}

size_t SimBus::OutstandingIn(uint8_t endpoint)
{
    std::lock_guard guard(mMutex);
    // Counts parked transfers only; one that ServeIn is filling at this moment is off the list and
    // not included.
    return std::count_if(mPending.begin(), mPending.end(), [&](const Pending& p) { return p.endpoint == endpoint; });
}

}  // namespace linktest
