// Requests the I/O manager builds: for the PnP and power managers (send and
// wait) and for tests and the user API (buffers as the transfer method of
// the request asks, output copied back, the file object released, a waiter
// signalled).
#include "host/io/io.h"

#include <cstdlib>
#include <cstring>

namespace host::io {
namespace {

bool IsError(NTSTATUS status)
{
    return (static_cast<ULONG>(status) >> 30) == 3;
}

void* SystemBuffer(size_t size, const void* input, size_t inputSize)
{
    if (size == 0) {
        return nullptr;
    }
    void* buffer = malloc(size);
    memset(buffer, 0, size);
    if (inputSize != 0) {
        memcpy(buffer, input, inputSize);
    }
    return buffer;
}

}  // namespace

Transfer TransferOf(PDEVICE_OBJECT top)
{
    if (top->Flags & DO_BUFFERED_IO) {
        return Transfer::Buffered;
    }
    return (top->Flags & DO_DIRECT_IO) ? Transfer::Direct : Transfer::Neither;
}

Transfer ControlTransfer(ULONG code)
{
    switch (code & 3) {
    case METHOD_BUFFERED: return Transfer::Buffered;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: return Transfer::Direct;
    default: return Transfer::Neither;
    }
}

PIRP BuildIrp(PDEVICE_OBJECT top, UCHAR major, UCHAR minor, NTSTATUS initialStatus)
{
    PIRP irp = AllocateIrp(top->StackSize, IrpOwner::IoManager, __builtin_return_address(0));
    irp->IoStatus.Status = initialStatus;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    return irp;
}

NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    SetFinishRoutine(irp, [&done](PIRP) { KeSetEvent(&done, IO_NO_INCREMENT, FALSE); });
    CallDriver(device, irp, __builtin_return_address(0));
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

}  // namespace host::io

namespace host {

using namespace host::io;

struct PendingRequest::State {
    KEVENT done;
    bool finished = false;  // written before done is set
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;  // the caller's buffer
    bool copyBack = false;        // buffered output: copied from the system buffer
    bool postProcessed = false;   // requester's thread only
    RequestResult result;
};

namespace {

// At the top of the stack, on the completer's thread: the outcome is kept
// and the requester woken.
void Finish(PendingRequest::State& state, PIRP irp)
{
    state.result.status = irp->IoStatus.Status;
    state.result.information = irp->IoStatus.Information;
    __atomic_store_n(&state.finished, true, __ATOMIC_RELEASE);
    KeSetEvent(&state.done, IO_NO_INCREMENT, FALSE);
}

// What the platform does in the requester's thread once the request has
// completed: output to the caller's buffer, buffers and MDLs freed, the file
// object released (its close may follow here).
void PostProcess(PendingRequest::State& state, PIRP irp)
{
    RequestResult& result = state.result;
    // The caller's buffer never receives more than it holds, whatever Information says.
    const size_t moved = IsError(result.status) ? 0 : std::min<size_t>(result.information, state.output.size());
    if (state.copyBack && moved != 0) {
        memcpy(state.output.data(), irp->AssociatedIrp.SystemBuffer, moved);
    }
    result.output.assign(state.output.begin(), state.output.begin() + static_cast<ptrdiff_t>(moved));

    if (irp->Flags & IRP_DEALLOCATE_BUFFER) {
        free(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
        PMDL next = mdl->Next;
        FreeMdl(mdl, __builtin_return_address(0));
        mdl = next;
    }
    irp->MdlAddress = nullptr;
    if (irp->Tail.Overlay.OriginalFileObject != nullptr) {
        ReleaseFileOnRequesterThread(irp->Tail.Overlay.OriginalFileObject, false);
        irp->Tail.Overlay.OriginalFileObject = nullptr;
    }
}

void PrepareTransfer(PIRP irp, PendingRequest::State& state, Transfer transfer, bool output)
{
    std::vector<uint8_t>& buffer = output ? state.output : state.input;
    switch (transfer) {
    case Transfer::Buffered:
        irp->AssociatedIrp.SystemBuffer = SystemBuffer(buffer.size(), state.input.data(), output ? 0 : buffer.size());
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (output ? IRP_INPUT_OPERATION : 0);
        state.copyBack = output;
        break;
    case Transfer::Direct:
        if (!buffer.empty()) {
            irp->MdlAddress = LockedMdlFor(buffer.data(), static_cast<ULONG>(buffer.size()));
        }
        break;
    case Transfer::Neither: irp->UserBuffer = buffer.data(); break;
    }
}

void PrepareControl(PIRP irp, PIO_STACK_LOCATION stack, PendingRequest::State& state, ULONG code)
{
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(state.input.size());
    stack->Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(state.output.size());
    switch (ControlTransfer(code)) {
    case Transfer::Buffered:
        irp->AssociatedIrp.SystemBuffer =
            SystemBuffer(std::max(state.input.size(), state.output.size()), state.input.data(), state.input.size());
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (state.output.empty() ? 0 : IRP_INPUT_OPERATION);
        state.copyBack = true;
        break;
    case Transfer::Direct:
        if (!state.input.empty()) {
            irp->AssociatedIrp.SystemBuffer = SystemBuffer(state.input.size(), state.input.data(), state.input.size());
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (!state.output.empty()) {
            irp->MdlAddress = LockedMdlFor(state.output.data(), static_cast<ULONG>(state.output.size()));
        }
        break;
    default:
        stack->Parameters.DeviceIoControl.Type3InputBuffer = state.input.data();
        irp->UserBuffer = state.output.data();
        break;
    }
}

}  // namespace

std::unique_ptr<PendingRequest> StartRequest(PDEVICE_OBJECT device, const Request& request)
{
    PDEVICE_OBJECT target = request.file != nullptr ? request.file->DeviceObject : device;
    PDEVICE_OBJECT top = TopOfStackReferenced(target);
    PIRP irp = BuildIrp(top, request.major, request.minor, STATUS_SUCCESS);
    auto state = std::make_shared<PendingRequest::State>();
    KeInitializeEvent(&state->done, NotificationEvent, FALSE);
    state->input = request.input;
    state->output.resize(request.outputLength);

    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    switch (request.major) {
    case IRP_MJ_READ:
        stack->Parameters.Read.Length = request.outputLength;
        PrepareTransfer(irp, *state, TransferOf(top), true);
        break;
    case IRP_MJ_WRITE:
        stack->Parameters.Write.Length = static_cast<ULONG>(request.input.size());
        PrepareTransfer(irp, *state, TransferOf(top), false);
        break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: PrepareControl(irp, stack, *state, request.ioControlCode); break;
    default: break;
    }
    if (request.file != nullptr) {
        ObfReferenceObject(request.file);  // released when the packet finishes
        stack->FileObject = request.file;
        irp->Tail.Overlay.OriginalFileObject = request.file;
    }
    if (request.setup) {
        request.setup(stack);
    }
    SetFinishRoutine(irp, [state](PIRP finished) { Finish(*state, finished); });

    std::unique_ptr<PendingRequest> pending(new PendingRequest);
    pending->mState = state;
    pending->mIrp = irp;
    pending->mReturned = CallDriver(top, irp, __builtin_return_address(0));
    ObfDereferenceObject(top);
    return pending;
}

RequestResult SendRequest(PDEVICE_OBJECT device, const Request& request)
{
    std::unique_ptr<PendingRequest> pending = StartRequest(device, request);
    return pending->Wait();
}

PendingRequest::~PendingRequest()
{
    Wait();
    FreeIrp(mIrp);
}

bool PendingRequest::Done() const
{
    return __atomic_load_n(&mState->finished, __ATOMIC_ACQUIRE);
}

BOOLEAN PendingRequest::Cancel()
{
    return CancelIrp(mIrp, __builtin_return_address(0));
}

const RequestResult& PendingRequest::Wait()
{
    KeWaitForSingleObject(&mState->done, Executive, KernelMode, FALSE, nullptr);
    if (!mState->postProcessed) {
        mState->postProcessed = true;
        mState->result.returned = mReturned;
        PostProcess(*mState, mIrp);
    }
    return mState->result;
}

size_t LiveIrpCount()
{
    return LiveIrps();
}

}  // namespace host
