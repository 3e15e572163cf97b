// Requests of applications on files: ReadFile, WriteFile, DeviceIoControl and
// FlushFileBuffers, synchronous or overlapped, their results, and their
// cancellation (CancelIo, CancelIoEx, the end of the issuing thread).
//
// A request's packet is built as the I/O manager builds it: one system
// buffer for buffered transfers (holding the input, large enough for the
// output), an MDL over the caller's buffer for direct ones, the caller's
// pointers otherwise. When it completes, the output is copied back up to
// Information and never past the caller's length (nothing on an error), the
// buffers are freed, the file object is released and the completion is
// signalled. A synchronous call does that on its own thread after waiting; an
// overlapped request does it where it completes, since the host cannot run
// the platform's completion APC in the issuing thread: its OVERLAPPED, its
// buffer and its event are written there, in that order.
//
// Locking: the in-flight list's mutex is a leaf; no driver is called and no
// wait is made while it is held.
#include "host/core/core.h"
#include "host/core/lean_lock.h"
#include "host/io/io.h"
#include "host/user/host_user.h"
#include "host/user/win32.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace host {

namespace {

// How long a thread's end waits for its cancelled requests, as the platform does.
constexpr LONGLONG kThreadIoRundown100ns = 5LL * 60 * 1000 * 10000;

// What one Win32 call asks of the I/O manager.
struct Call {
    UCHAR major = IRP_MJ_READ;
    ULONG code = 0;  // IRP_MJ_DEVICE_CONTROL
    const void* input = nullptr;
    ULONG inputLength = 0;
    void* output = nullptr;
    ULONG outputLength = 0;
    LPOVERLAPPED overlapped = nullptr;
    bool wait = true;  // the caller waits for completion and finishes the request itself
};

struct IoRequest : std::enable_shared_from_this<IoRequest> {
    PIRP irp = nullptr;
    std::shared_ptr<user::UserFile> file;
    PETHREAD thread = nullptr;
    Call call;
    std::shared_ptr<user::UserObject> event;  // the OVERLAPPED's event, while the request runs
    bool copyBack = false;
    bool finished = false;  // set before done, under the in-flight mutex
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    KEVENT done;  // completed (a waiting call), or completed and finished (an overlapped request)

    ~IoRequest()
    {
        if (irp != nullptr) {
            io::FreeIrp(irp);
        }
    }
};
using RequestPtr = std::shared_ptr<IoRequest>;

// Each call makes a request and frees it again: the thread keeps the last
// freed block for its next one (an allocation and free each call cost more
// than the rest of the call's bookkeeping). A sanitizer build frees every
// block, so that a late touch of a finished request still shows.
struct SpareRequestBlock {
    void* block = nullptr;
    size_t size = 0;
    ~SpareRequestBlock() { ::operator delete(block); }
};
thread_local SpareRequestBlock tSpareRequest;

template <class T>
struct RequestAllocator {
    using value_type = T;
    RequestAllocator() = default;
    template <class U>
    RequestAllocator(const RequestAllocator<U>&)
    {}
    T* allocate(size_t n)
    {
        const size_t size = n * sizeof(T);
        SpareRequestBlock& spare = tSpareRequest;
        if (spare.block != nullptr && spare.size == size) {
            return static_cast<T*>(std::exchange(spare.block, nullptr));
        }
        return static_cast<T*>(::operator new(size));
    }
    void deallocate(T* p, size_t n)
    {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        SpareRequestBlock& spare = tSpareRequest;
        if (spare.block == nullptr) {
            spare.block = p;
            spare.size = n * sizeof(T);
            return;
        }
#endif
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const RequestAllocator<U>&) const
    {
        return true;
    }
};

struct InFlight {
    LeanLock mutex;
    std::vector<RequestPtr> requests;
};

InFlight& TheInFlight()
{
    static InFlight* inFlight = new InFlight;
    return *inFlight;
}

bool IsError(NTSTATUS status)
{
    return (static_cast<ULONG>(status) >> 30) == 3;
}

bool IsWarning(NTSTATUS status)
{
    return (static_cast<ULONG>(status) >> 30) == 2;
}

// A read's buffer is left as allocated, as the platform leaves it: only the
// Information bytes the driver wrote go back, and clearing it would cost a
// large read more than its copy. Controls' buffers, small, are cleared.
void* SystemBuffer(PIRP irp, size_t size, const void* input, size_t inputSize, bool clear = true)
{
    if (size == 0) {
        return nullptr;
    }
    void* buffer = clear ? std::calloc(1, size) : std::malloc(size);
    if (inputSize != 0) {
        std::memcpy(buffer, input, inputSize);
    }
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    return buffer;
}

// Read and write data: the device object's transfer method.
void PrepareData(IoRequest& request, io::Transfer transfer)
{
    PIRP irp = request.irp;
    const Call& call = request.call;
    const bool read = call.major == IRP_MJ_READ;
    void* buffer = read ? call.output : const_cast<void*>(call.input);
    const ULONG length = read ? call.outputLength : call.inputLength;
    switch (transfer) {
    case io::Transfer::Buffered:
        irp->AssociatedIrp.SystemBuffer = SystemBuffer(irp, length, buffer, read ? 0 : length, false);
        irp->Flags |= read ? IRP_INPUT_OPERATION : 0;
        request.copyBack = read;
        break;
    case io::Transfer::Direct: irp->MdlAddress = length != 0 ? io::LockedMdlFor(buffer, length) : nullptr; break;
    case io::Transfer::Neither: irp->UserBuffer = buffer; break;
    }
}

// Device controls: the method in the control code.
void PrepareControl(IoRequest& request, PIO_STACK_LOCATION stack)
{
    PIRP irp = request.irp;
    const Call& call = request.call;
    stack->Parameters.DeviceIoControl.IoControlCode = call.code;
    stack->Parameters.DeviceIoControl.InputBufferLength = call.inputLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = call.outputLength;
    switch (io::ControlTransfer(call.code)) {
    case io::Transfer::Buffered:
        irp->AssociatedIrp.SystemBuffer =
            SystemBuffer(irp, std::max(call.inputLength, call.outputLength), call.input, call.inputLength);
        irp->Flags |= call.outputLength != 0 ? IRP_INPUT_OPERATION : 0;
        request.copyBack = true;
        break;
    case io::Transfer::Direct:
        irp->AssociatedIrp.SystemBuffer = SystemBuffer(irp, call.inputLength, call.input, call.inputLength);
        irp->MdlAddress = call.outputLength != 0 ? io::LockedMdlFor(call.output, call.outputLength) : nullptr;
        break;
    case io::Transfer::Neither:
        stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(call.input);
        irp->UserBuffer = call.output;
        break;
    }
}

void Unlist(const IoRequest* request)
{
    InFlight& inFlight = TheInFlight();
    std::lock_guard<LeanLock> guard(inFlight.mutex);
    auto& list = inFlight.requests;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const RequestPtr& r) { return r.get() == request; }),
               list.end());
}

// The I/O manager's work after completion: output, buffers, the file
// object, the caller's OVERLAPPED and the signal. onRequester: on the issuing
// thread after its wait, where the file object's close may follow at once.
void Finish(IoRequest& request, bool onRequester)
{
    PIRP irp = request.irp;
    const Call& call = request.call;
    const size_t moved = IsError(request.status) ? 0 : std::min<size_t>(request.information, call.outputLength);
    if (request.copyBack && moved != 0) {
        std::memcpy(call.output, irp->AssociatedIrp.SystemBuffer, moved);
    }
    if (irp->Flags & IRP_DEALLOCATE_BUFFER) {
        std::free(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
        PMDL next = mdl->Next;
        io::FreeMdl(mdl, __builtin_return_address(0));
        mdl = next;
    }
    irp->MdlAddress = nullptr;
    if (onRequester) {
        io::ReleaseFileOnRequesterThread(request.file->file, false);
    } else {
        ObfDereferenceObject(request.file->file);
    }
    if (call.overlapped != nullptr) {
        call.overlapped->InternalHigh = request.information;
        __atomic_store_n(&call.overlapped->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(request.status)),
                         __ATOMIC_RELEASE);
    }
    KeSetEvent(request.event ? static_cast<PKEVENT>(request.event->Waitable()) : &request.file->event, IO_NO_INCREMENT,
               FALSE);
    request.event.reset();
    Unlist(&request);
}

// At the top of the stack, on the completer's thread (up to DISPATCH_LEVEL).
void Completed(const RequestPtr& request, PIRP irp)
{
    request->status = irp->IoStatus.Status;
    request->information = irp->IoStatus.Information;
    if (!request->call.wait) {
        Finish(*request, false);
    }
    {
        InFlight& inFlight = TheInFlight();
        std::lock_guard<LeanLock> guard(inFlight.mutex);
        request->finished = true;
    }
    KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
}

// Builds the packet and sends it; returns what IofCallDriver returned. The
// file carries the request's reference on its file object (ReferenceFile).
NTSTATUS Send(const std::shared_ptr<user::UserFile>& file, const Call& call, std::shared_ptr<user::UserObject> event,
              RequestPtr* sent)
{
    PFILE_OBJECT fileObject = file->file;
    PDEVICE_OBJECT top = io::TopOfStackReferenced(fileObject->DeviceObject);
    auto request = std::allocate_shared<IoRequest>(RequestAllocator<IoRequest>());
    request->irp = io::BuildIrp(top, call.major, 0, STATUS_SUCCESS);
    request->file = file;
    request->thread = PsGetCurrentThread();
    request->call = call;
    request->event = std::move(event);
    KeInitializeEvent(&request->done, NotificationEvent, FALSE);

    PIRP irp = request->irp;
    irp->RequestorMode = UserMode;
    irp->Flags |= call.wait ? IRP_SYNCHRONOUS_API : 0;
    irp->Tail.Overlay.OriginalFileObject = fileObject;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->FileObject = fileObject;
    LONGLONG offset = call.overlapped == nullptr
                          ? 0
                          : static_cast<LONGLONG>(call.overlapped->OffsetHigh) << 32 | call.overlapped->Offset;
    switch (call.major) {
    case IRP_MJ_READ:
        stack->Parameters.Read.Length = call.outputLength;
        stack->Parameters.Read.ByteOffset.QuadPart = offset;
        PrepareData(*request, io::TransferOf(top));
        break;
    case IRP_MJ_WRITE:
        stack->Parameters.Write.Length = call.inputLength;
        stack->Parameters.Write.ByteOffset.QuadPart = offset;
        PrepareData(*request, io::TransferOf(top));
        break;
    case IRP_MJ_DEVICE_CONTROL: PrepareControl(*request, stack); break;
    default: break;
    }
    // The routine holds no reference (one would cost the routine an
    // allocation): until Finish unlists it, the in-flight list holds the
    // request, and a waiting caller holds it until it has finished it.
    IoRequest* completing = request.get();
    io::SetFinishRoutine(irp, [completing](PIRP finished) { Completed(completing->shared_from_this(), finished); });

    if (call.overlapped != nullptr) {
        call.overlapped->Internal = static_cast<ULONG>(STATUS_PENDING);
        call.overlapped->InternalHigh = 0;
    }
    if (request->event) {
        KeClearEvent(static_cast<PKEVENT>(request->event->Waitable()));
    }
    KeClearEvent(&file->event);
    {
        InFlight& inFlight = TheInFlight();
        std::lock_guard<LeanLock> guard(inFlight.mutex);
        inFlight.requests.push_back(request);
    }
    const NTSTATUS returned = io::CallDriver(top, irp, __builtin_return_address(0));
    ObfDereferenceObject(top);
    *sent = std::move(request);
    return returned;
}

// The event an OVERLAPPED names (its low bit is the platform's flag for
// completion ports), or null when it names none. False when the handle is
// no event.
bool OverlappedEvent(LPOVERLAPPED overlapped, std::shared_ptr<user::UserObject>* event)
{
    if (overlapped == nullptr || overlapped->hEvent == nullptr) {
        return true;
    }
    *event =
        user::LookUpEvent(reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~ULONG_PTR(1)));
    return *event != nullptr;
}

// The access a request needs of its handle: reads and writes their own, a
// control code what it names.
bool Permitted(const user::UserFile& file, const Call& call)
{
    const ULONG access = call.major == IRP_MJ_DEVICE_CONTROL ? (call.code >> 14) & 3 : 0;
    const bool read = call.major == IRP_MJ_READ || (access & FILE_READ_ACCESS);
    const bool write = call.major == IRP_MJ_WRITE || (access & FILE_WRITE_ACCESS);
    return (!read || file.readAccess) && (!write || file.writeAccess);
}

// What a call returns: TRUE on a success status other than STATUS_PENDING;
// on a warning the count is still given; STATUS_END_OF_FILE of a read is a
// read of nothing.
BOOL Outcome(UCHAR major, NTSTATUS status, ULONG_PTR information, LPDWORD count)
{
    if (NT_SUCCESS(status) && status != STATUS_PENDING) {
        if (count != nullptr) {
            *count = static_cast<DWORD>(information);
        }
        return TRUE;
    }
    if (major == IRP_MJ_READ && status == STATUS_END_OF_FILE) {
        if (count != nullptr) {
            *count = 0;
        }
        return TRUE;
    }
    if (IsWarning(status) && count != nullptr) {
        *count = static_cast<DWORD>(information);
    }
    return user::FailWithStatus(status);
}

// One Win32 call: checks, the packet, the wait of a synchronous call.
BOOL Issue(HANDLE handle, Call call, LPDWORD count)
{
    std::shared_ptr<user::UserFile> file = user::ReferenceFile(handle);
    if (!file) {
        return user::FailWithError(ERROR_INVALID_HANDLE);
    }
    auto refuse = [&](DWORD error) {
        ObfDereferenceObject(file->file);  // the request's reference, unused
        return user::FailWithError(error);
    };
    if (!Permitted(*file, call)) {
        return refuse(ERROR_ACCESS_DENIED);
    }
    if ((call.input == nullptr && call.inputLength != 0) || (call.output == nullptr && call.outputLength != 0)) {
        return refuse(ERROR_NOACCESS);  // the platform's probe of the caller's buffers fails
    }
    // An overlapped file's requests need an OVERLAPPED (flushes excepted, which always wait).
    call.wait = !file->overlapped || call.major == IRP_MJ_FLUSH_BUFFERS;
    if (call.major == IRP_MJ_FLUSH_BUFFERS) {
        call.overlapped = nullptr;
    }
    // A call that waits reports its count, unless an OVERLAPPED receives it.
    const bool countMissing = call.overlapped == nullptr && count == nullptr && call.major != IRP_MJ_FLUSH_BUFFERS;
    if (call.wait ? countMissing : call.overlapped == nullptr) {
        return refuse(ERROR_INVALID_PARAMETER);
    }
    std::shared_ptr<user::UserObject> event;
    if (!OverlappedEvent(call.overlapped, &event)) {
        return refuse(ERROR_INVALID_HANDLE);
    }
    const bool serialised = !file->overlapped;
    if (serialised) {
        KeWaitForSingleObject(&file->lock, UserRequest, UserMode, FALSE, nullptr);
    }
    RequestPtr request;
    const NTSTATUS returned = Send(file, call, std::move(event), &request);
    if (!call.wait) {
        // Returned other than pending, the request has completed and its OVERLAPPED is written.
        return Outcome(call.major, returned, returned == STATUS_PENDING ? 0 : call.overlapped->InternalHigh, count);
    }
    KeWaitForSingleObject(&request->done, UserRequest, UserMode, FALSE, nullptr);
    Finish(*request, true);
    if (serialised) {
        KeSetEvent(&file->lock, IO_NO_INCREMENT, FALSE);
    }
    return Outcome(call.major, request->status, request->information, count);
}

// A read or a write; its count starts at 0, as the platform's calls set it.
Call DataCall(UCHAR major, const void* buffer, DWORD length, LPOVERLAPPED overlapped, LPDWORD count)
{
    if (count != nullptr) {
        *count = 0;
    }
    Call call;
    call.major = major;
    if (major == IRP_MJ_READ) {
        call.output = const_cast<void*>(buffer);
        call.outputLength = length;
    } else {
        call.input = buffer;
        call.inputLength = length;
    }
    call.overlapped = overlapped;
    return call;
}

// The requests still running that match, each with the thread's own
// reference so that its packet stays allocated while it is cancelled.
std::vector<RequestPtr> Matching(const std::function<bool(const IoRequest&)>& match)
{
    InFlight& inFlight = TheInFlight();
    std::lock_guard<LeanLock> guard(inFlight.mutex);
    std::vector<RequestPtr> found;
    for (const RequestPtr& request : inFlight.requests) {
        if (!request->finished && match(*request)) {
            found.push_back(request);
        }
    }
    return found;
}

void Cancel(const std::vector<RequestPtr>& requests)
{
    for (const RequestPtr& request : requests) {
        io::CancelIrp(request->irp, __builtin_return_address(0));
    }
}

}  // namespace

namespace user {

void CancelThreadIo()
{
    const PETHREAD self = PsGetCurrentThread();
    std::vector<RequestPtr> requests = Matching([&](const IoRequest& r) { return r.thread == self; });
    Cancel(requests);
    LARGE_INTEGER rundown;
    rundown.QuadPart = -kThreadIoRundown100ns;
    for (const RequestPtr& request : requests) {
        if (KeWaitForSingleObject(&request->done, Executive, KernelMode, FALSE, &rundown) == STATUS_TIMEOUT) {
            PDRIVER_OBJECT driver = request->file->file->DeviceObject->DriverObject;
            CheckOrCapture("cancelled request not completed",
                           reinterpret_cast<const void*>(driver->MajorFunction[request->call.major]),
                           "a request of major function 0x%02x, cancelled when its thread ended, was not completed "
                           "within 5 minutes",
                           request->call.major);
        }
    }
}

}  // namespace user

}  // namespace host

using namespace host;

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped)
{
    return Issue(hFile, DataCall(IRP_MJ_READ, lpBuffer, nNumberOfBytesToRead, lpOverlapped, lpNumberOfBytesRead),
                 lpNumberOfBytesRead);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped)
{
    return Issue(hFile, DataCall(IRP_MJ_WRITE, lpBuffer, nNumberOfBytesToWrite, lpOverlapped, lpNumberOfBytesWritten),
                 lpNumberOfBytesWritten);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                     DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    Call call;
    call.major = IRP_MJ_DEVICE_CONTROL;
    call.code = dwIoControlCode;
    call.input = lpInBuffer;
    call.inputLength = nInBufferSize;
    call.output = lpOutBuffer;
    call.outputLength = nOutBufferSize;
    call.overlapped = lpOverlapped;
    return Issue(hDevice, call, lpBytesReturned);
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    Call call;
    call.major = IRP_MJ_FLUSH_BUFFERS;
    return Issue(hFile, call, nullptr);
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    // As the platform: the result is read from the OVERLAPPED, and the handle
    // is needed only to wait on it, so a request whose handle was closed
    // (which cancelled it) still reports its end.
    std::shared_ptr<user::UserFile> file = user::LookUp<user::UserFile>(hFile);
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr) {
        return user::FailWithError(file ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    }
    auto status = [&] { return static_cast<NTSTATUS>(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE)); };
    if (!file && status() == STATUS_PENDING && lpOverlapped->hEvent == nullptr) {
        return user::FailWithError(ERROR_INVALID_HANDLE);
    }
    if (status() == STATUS_PENDING && !bWait) {
        return user::FailWithError(ERROR_IO_INCOMPLETE);
    }
    while (status() == STATUS_PENDING) {
        HANDLE event = lpOverlapped->hEvent;
        std::shared_ptr<user::UserObject> waitable = event != nullptr ? user::LookUpHandle(event) : file;
        if (!waitable || waitable->Waitable() == nullptr) {
            return user::FailWithError(ERROR_INVALID_HANDLE);
        }
        KeWaitForSingleObject(waitable->Waitable(), UserRequest, UserMode, FALSE, nullptr);
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    if (NT_SUCCESS(status())) {
        return TRUE;
    }
    return user::FailWithStatus(status());
}

BOOL CancelIo(HANDLE hFile)
{
    std::shared_ptr<user::UserFile> file = user::LookUp<user::UserFile>(hFile);
    if (!file) {
        return user::FailWithError(ERROR_INVALID_HANDLE);
    }
    const PETHREAD self = PsGetCurrentThread();
    std::vector<RequestPtr> requests = Matching([&](const IoRequest& r) { return r.file == file && r.thread == self; });
    Cancel(requests);
    // As the platform's CancelIo: back once the thread's cancelled requests have completed.
    for (const RequestPtr& request : requests) {
        KeWaitForSingleObject(&request->done, UserRequest, UserMode, FALSE, nullptr);
    }
    return TRUE;
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    std::shared_ptr<user::UserFile> file = user::LookUp<user::UserFile>(hFile);
    if (!file) {
        return user::FailWithError(ERROR_INVALID_HANDLE);
    }
    std::vector<RequestPtr> requests = Matching([&](const IoRequest& r) {
        return r.file == file && (lpOverlapped == nullptr || r.call.overlapped == lpOverlapped);
    });
    if (requests.empty()) {
        return user::FailWithError(ERROR_NOT_FOUND);
    }
    Cancel(requests);
    return TRUE;
}
