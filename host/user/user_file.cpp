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
