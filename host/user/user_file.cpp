// Opening and closing files on devices: a Win32 device path becomes an NT
// path in \??, the object namespace resolves it to a device object, and the
// I/O manager opens a file object on it (refusing a second open of an
// exclusive device itself, before the driver sees a create). Closing the
// handle sends the cleanup; the close follows once no request holds the file
// object.
#include "host/io/io.h"
#include "host/reg/registry.h"
#include "host/user/host_user.h"
#include "host/user/win32.h"

namespace host {

namespace {

constexpr std::u16string_view kDevicePrefix = u"\\\\.\\";
constexpr std::u16string_view kLiteralPrefix = u"\\\\?\\";
constexpr std::u16string_view kDosDevicesPrefix = u"\\??\\";

// COM1 to COM9 name devices wherever they are written; COM10 and on need
// the device prefix, as on the platform.
bool IsBareComName(std::u16string_view name)
{
    return name.size() == 4 && reg::EqualNoCase(name.substr(0, 3), u"COM") && name[3] >= u'1' && name[3] <= u'9';
}

// The NT path of a Win32 device path; empty when it names no device.
std::u16string NtPath(std::u16string_view name)
{
    for (std::u16string_view prefix : {kDevicePrefix, kLiteralPrefix}) {
        if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
            return std::u16string(kDosDevicesPrefix) + std::u16string(name.substr(prefix.size()));
        }
    }
    return IsBareComName(name) ? std::u16string(kDosDevicesPrefix) + std::u16string(name) : std::u16string();
}

// The file type of a device object's type, as the platform's table sorts
// them (the numbers are the published FILE_DEVICE_* values).
DWORD FileTypeOf(DEVICE_TYPE type)
{
    switch (type) {
    case 0x02:  // FILE_DEVICE_CD_ROM
    case 0x03:  // FILE_DEVICE_CD_ROM_FILE_SYSTEM
    case 0x04:  // FILE_DEVICE_CONTROLLER
    case 0x05:  // FILE_DEVICE_DATALINK
    case 0x06:  // FILE_DEVICE_DFS
    case 0x07:  // FILE_DEVICE_DISK
    case 0x08:  // FILE_DEVICE_DISK_FILE_SYSTEM
    case 0x24:  // FILE_DEVICE_VIRTUAL_DISK
        return FILE_TYPE_DISK;
    case 0x0B:  // FILE_DEVICE_KEYBOARD
    case 0x0F:  // FILE_DEVICE_MOUSE
    case 0x15:  // FILE_DEVICE_NULL
    case 0x16:  // FILE_DEVICE_PARALLEL_PORT
    case 0x18:  // FILE_DEVICE_PRINTER
    case FILE_DEVICE_SERIAL_PORT:
    case 0x1C:  // FILE_DEVICE_SCREEN
    case 0x1D:  // FILE_DEVICE_SOUND
    case 0x2B:  // FILE_DEVICE_MODEM
        return FILE_TYPE_CHAR;
    case 0x11:  // FILE_DEVICE_NAMED_PIPE
        return FILE_TYPE_PIPE;
    default: return FILE_TYPE_UNKNOWN;
    }
}

bool HasAccess(DWORD desired, DWORD generic, DWORD specific)
{
    return (desired & (generic | GENERIC_ALL | specific)) != 0;
}

}  // namespace

namespace user {

void UserFile::Close()
{
    // A synchronous file's close waits for the request in progress, as the
    // I/O manager's close takes the file-object lock.
    if (!overlapped) {
        KeWaitForSingleObject(&lock, UserRequest, UserMode, FALSE, nullptr);
    }
    CloseFile(file);
    if (!overlapped) {
        KeSetEvent(&lock, IO_NO_INCREMENT, FALSE);
    }
}

}  // namespace user

}  // namespace host

using namespace host;

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile)
{
    if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
        user::FailWithError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string ntPath = NtPath(lpFileName);
    if (ntPath.empty()) {
        user::FailWithError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    ResolvedName resolved = ResolveObjectName(ntPath);
    if (resolved.device == nullptr) {
        user::FailWithStatus(resolved.status);
        return INVALID_HANDLE_VALUE;
    }
    NTSTATUS status;
    PFILE_OBJECT file = OpenFile(resolved.device, &status);
    ObfDereferenceObject(resolved.device);
    if (file == nullptr) {
        user::FailWithStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    auto record = std::make_shared<user::UserFile>();
    record->file = file;
    record->overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    record->readAccess = HasAccess(dwDesiredAccess, GENERIC_READ, FILE_READ_DATA);
    record->writeAccess = HasAccess(dwDesiredAccess, GENERIC_WRITE, FILE_WRITE_DATA);
    KeInitializeEvent(&record->event, NotificationEvent, FALSE);
    KeInitializeEvent(&record->lock, SynchronizationEvent, TRUE);
    SetLastError(ERROR_SUCCESS);
    return user::InsertHandle(std::move(record));
}

DWORD GetFileType(HANDLE hFile)
{
    const std::shared_ptr<user::UserFile> file = user::LookUp<user::UserFile>(hFile);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    // The type of the device object the file was opened on, as the
    // platform's volume query gives it.
    const DWORD type = FileTypeOf(file->file->DeviceObject->DeviceType);
    SetLastError(NO_ERROR);
    return type;
}
