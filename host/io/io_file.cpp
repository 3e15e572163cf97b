// File objects: open (IRP_MJ_CREATE), cleanup when the handle closes, close
// when the last reference goes, and the open count of each device object
// that removal waits on.
#include "host/io/io.h"

#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace host::io {
namespace {

constexpr SHORT kIoTypeFile = 5;

// Set while the I/O manager itself drops a reference on the requester's
// thread (handle close, a request's completion): the close may follow there.
thread_local bool gCloseInline = false;
constexpr ULONG kFileOpenDisposition = 1;  // FILE_OPEN, in the top byte of Create.Options

// The I/O manager's record of one open (FileObjectExtension).
struct FileRecord {
    bool opened = false;  // IRP_MJ_CREATE succeeded, so IRP_MJ_CLOSE is owed
};

struct FileTable {
    std::mutex lock;
    std::unordered_set<PFILE_OBJECT> files;
};

FileTable& Table()
{
    static FileTable* table = new FileTable;
    return *table;
}

std::string ReportFiles()
{
    FileTable& table = Table();
    std::lock_guard guard(table.lock);
    std::string report;
    for (PFILE_OBJECT file : table.files) {
        char line[160];
        snprintf(line, sizeof line, "file object %p on device object %p, %lld references\n", static_cast<void*>(file),
                 static_cast<void*>(file->DeviceObject), static_cast<long long>(ObjectReferences(file)));
        report += line;
    }
    return report;
}

void EnsureLeakReporter()
{
    static const bool registered = (RegisterLeakReporter("file objects", ReportFiles), true);
    (void)registered;
}

NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major)
{
    PDEVICE_OBJECT top = TopOfStackReferenced(file->DeviceObject);
    PIRP irp = BuildIrp(top, major, 0, STATUS_SUCCESS);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->FileObject = file;
    if (major == IRP_MJ_CREATE) {
        stack->Parameters.Create.Options = kFileOpenDisposition << 24;
        irp->Flags |= IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    } else if (major == IRP_MJ_CLOSE) {
        irp->Flags |= IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
    }
    const NTSTATUS status = CallAndWait(top, irp);
    FreeIrp(irp);
    ObfDereferenceObject(top);
    return status;
}

// The last reference is gone: IRP_MJ_CLOSE if the open succeeded, then the
// open count drops and a removal waiting for the stack may go on. A file
// whose create failed counted too while its create was in the drivers (an
// unplug meanwhile waits for it), so its end may be the one that lets the
// removal go on.
void CloseAndFree(PFILE_OBJECT file)
{
    auto* record = static_cast<FileRecord*>(file->FileObjectExtension);
    if (record->opened) {
        SendFileRequest(file, IRP_MJ_CLOSE);
    }
    PDEVICE_OBJECT device = file->DeviceObject;
    PDEVICE_OBJECT pdo;
    bool lastOnStack;
    {
        std::lock_guard guard(DeviceTableLock());
        device->ReferenceCount--;
        pdo = StackBottom(device);
        lastOnStack = !StackHasOpenFilesLocked(pdo);
        if (lastOnStack) {
            // Once the count is down, an unplug may remove the stack and free
            // the PDO before LastFileClosed looks at it.
            ObfReferenceObject(pdo);
        }
    }
    {
        FileTable& table = Table();
        std::lock_guard guard(table.lock);
        table.files.erase(file);
    }
    delete record;
    free(file);
    if (lastOnStack) {
        LastFileClosed(pdo);
        ObfDereferenceObject(pdo);
    }
    ObfDereferenceObject(device);
}

void LastReferenceGone(PFILE_OBJECT file)
{
    // IRP_MJ_CLOSE is sent at PASSIVE_LEVEL, never from inside a driver's own
    // code: a driver that drops the last reference at DISPATCH_LEVEL, or in
    // its dispatch path, leaves the close to the worker.
    if (CurrentThread() != nullptr && CurrentIrql() == PASSIVE_LEVEL && gCloseInline) {
        CloseAndFree(file);
    } else {
        QueueIoWork([file] { CloseAndFree(file); });
    }
}

}  // namespace

bool StackHasOpenFilesLocked(PDEVICE_OBJECT pdo)
{
    for (PDEVICE_OBJECT device = pdo; device != nullptr; device = device->AttachedDevice) {
        if (device->ReferenceCount != 0) {
            return true;
        }
    }
    return false;
}

bool StackHasOpenFiles(PDEVICE_OBJECT pdo)
{
    std::lock_guard guard(DeviceTableLock());
    return StackHasOpenFilesLocked(pdo);
}

PFILE_OBJECT OpenFileOn(PDEVICE_OBJECT device, NTSTATUS* status)
{
    EnsureLeakReporter();
    DeviceRecord* record = RecordOf(device);
    if (record == nullptr) {
        *status = STATUS_NO_SUCH_DEVICE;
        return nullptr;
    }
    {
        std::lock_guard guard(DeviceTableLock());
        if (record->deleted) {
            *status = STATUS_DELETE_PENDING;
            return nullptr;
        }
        if (device->Flags & DO_DEVICE_INITIALIZING) {
            *status = STATUS_NO_SUCH_DEVICE;
            return nullptr;
        }
        if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount != 0) {
            *status = STATUS_ACCESS_DENIED;
            return nullptr;
        }
        device->ReferenceCount++;
    }
    auto file = static_cast<PFILE_OBJECT>(calloc(1, sizeof(FILE_OBJECT)));
    file->Type = kIoTypeFile;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    file->ReadAccess = TRUE;
    file->WriteAccess = TRUE;
    file->FileObjectExtension = new FileRecord;
    ObfReferenceObject(device);
    {
        FileTable& table = Table();
        std::lock_guard guard(table.lock);
        table.files.insert(file);
    }
    RegisterObject(file, ObjectType::File, "file", [file] { LastReferenceGone(file); });

    *status = SendFileRequest(file, IRP_MJ_CREATE);
    if (!NT_SUCCESS(*status)) {
        ReleaseFileOnRequesterThread(file, true);  // never opened: no close is owed
        return nullptr;
    }
    static_cast<FileRecord*>(file->FileObjectExtension)->opened = true;
    return file;
}

void ReleaseFileOnRequesterThread(PFILE_OBJECT file, bool handle)
{
    const bool outer = gCloseInline;
    gCloseInline = true;
    if (handle) {
        DeleteObject(file);
    } else {
        ObfDereferenceObject(file);
    }
    gCloseInline = outer;
}

}  // namespace host::io

namespace host {

using namespace host::io;

PFILE_OBJECT OpenFile(PDEVICE_OBJECT device, NTSTATUS* status)
{
    NTSTATUS ignored;
    return OpenFileOn(device, status != nullptr ? status : &ignored);
}

PFILE_OBJECT OpenFile(std::u16string_view deviceName, NTSTATUS* status)
{
    NTSTATUS ignored;
    NTSTATUS* result = status != nullptr ? status : &ignored;
    PDEVICE_OBJECT device = FindNamedDevice(deviceName);
    if (device == nullptr) {
        *result = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    PFILE_OBJECT file = OpenFileOn(device, result);
    ObfDereferenceObject(device);
    return file;
}

NTSTATUS CloseFile(PFILE_OBJECT file)
{
    const NTSTATUS status = SendFileRequest(file, IRP_MJ_CLEANUP);
    ReleaseFileOnRequesterThread(file, true);  // the handle's reference; the close follows the last one
    return status;
}

LONG OpenFileCount(PDEVICE_OBJECT device)
{
    std::lock_guard guard(DeviceTableLock());
    return device->ReferenceCount;
}

}  // namespace host
