// The user side of the host as tests and tools see it, beyond the Win32-style
// API of host/win32.h: the object namespace (symbolic links) and device
// interfaces, settings files in the platform's .reg format, and the event
// log rendered as the platform's event viewer shows it.
#pragma once

#include "host/reg/host_reg.h"
#include "platform/wdk.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// ---------------------------------------------------------------- object namespace
// Symbolic links live in object directories. \DosDevices and \?? are names of
// one directory, \GLOBAL??, where IoCreateSymbolicLink puts "\DosDevices\COM3";
// links may also live in \Device. Names compare case-insensitively.
struct SymbolicLinkInfo {
    std::u16string name;    // in its directory's canonical name: \GLOBAL??\COM3
    std::u16string target;  // as given: \Device\zorvport0
};
std::vector<SymbolicLinkInfo> SymbolicLinks();  // in creation order
std::optional<std::u16string> SymbolicLinkTarget(std::u16string_view name);

// What an NT path names once its links are followed: a device object (the PDO
// when the path is an enabled device interface's name). The device comes back
// referenced; the caller releases it with ObfDereferenceObject.
struct ResolvedName {
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    PDEVICE_OBJECT device = nullptr;
};
ResolvedName ResolveObjectName(std::u16string_view ntPath);

// ---------------------------------------------------------------- device interfaces
// IoSetDeviceInterfaceState's answer for an interface enabled already: an
// informational status (a success), which platform/nt/status.h does not declare.
inline constexpr NTSTATUS StatusObjectNameExists = static_cast<NTSTATUS>(0x40000000L);

struct DeviceInterfaceInfo {
    std::u16string symbolicLink;  // as IoRegisterDeviceInterface returns it: \??\USB#VID_...#{guid}
    std::u16string instancePath;
    GUID classGuid{};
    std::u16string referenceString;
    bool enabled = false;
};
std::vector<DeviceInterfaceInfo> DeviceInterfaces();  // registration order
// The user-mode form of a kernel interface name: \??\X becomes \\?\X.
std::u16string UserInterfaceName(std::u16string_view kernelName);
// The registry form of a GUID: {86e0d1e0-8089-11d0-9ce4-08003e301f73}.
std::u16string GuidText(const GUID& guid);

// ---------------------------------------------------------------- .reg files
// The platform's registry export format, in both its versions: "REGEDIT4"
// (8-bit text; our stand-in for the ANSI code page is Latin-1) and "Windows
// Registry Editor Version 5.00" (UTF-16LE with a byte-order mark; UTF-8 is
// read too). Keys are written with their root's name (HKEY_LOCAL_MACHINE\...)
// and kept as kernel paths (\Registry\Machine\...).
enum class RegFileFormat { Regedit4, Version5 };

struct RegFileValue {
    std::u16string name;  // empty: the key's default value (@)
    bool remove = false;  // "name"=-
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

struct RegFileKey {
    std::u16string path;  // kernel path
    bool remove = false;  // [-path]: the key and everything below it
    std::vector<RegFileValue> values;
};

// A malformed line of a text file, or a value a format cannot hold.
struct LineError {
    size_t line = 0;  // 1-based; 0 when the error has no line (an export)
    std::string message;
};

// Parses a whole file as read from disk. On an error, *error names the first
// malformed line and keys holds nothing.
bool ParseRegFile(std::string_view bytes, std::vector<RegFileKey>* keys, RegFileFormat* format, LineError* error);
// Writes keys in a format; false (with a message) when a name or a value
// cannot be written in that format.
bool FormatRegFile(const std::vector<RegFileKey>& keys, RegFileFormat format, std::string* bytes, LineError* error);

// Applies a file to the registry as an administrator's import does: all of
// it, or nothing when any line is malformed.
bool ImportRegFile(std::string_view bytes, LineError* error);
// A key (kernel path or HKEY_... path) and everything below it, as a file.
bool ExportRegFile(std::u16string_view keyPath, RegFileFormat format, std::string* bytes, LineError* error);

// Root names of .reg files and the kernel paths they stand for.
std::optional<std::u16string> KernelRegistryPath(std::u16string_view rootedPath);  // HKEY_LOCAL_MACHINE\X
std::optional<std::u16string> RootedRegistryPath(std::u16string_view kernelPath);  // \Registry\Machine\X

// ---------------------------------------------------------------- event log rendering
// A message table as the message compiler builds it from a .mc file: each
// message's identifier (severity, customer flag, facility and code, the
// customer flag set as the compiler's -c sets it) and its text with CR LF
// line ends.
struct MessageDefinition {
    ULONG id = 0;
    std::u16string symbolicName;
    std::u16string text;
};
struct MessageTable {
    std::vector<MessageDefinition> messages;
    const MessageDefinition* Find(ULONG id) const;
};
bool ParseMessageFile(std::string_view mcText, MessageTable* table, LineError* error);
// The driver's message table, from frame/messages.mc of this source tree.
const MessageTable& DriverMessageTable();

// A message text with its inserts: %1 to %99 (with an optional !printf
// format! of a string), %0, %n, %r, %t, %% and the escaped punctuation, as
// the platform's message formatting does. An insert beyond the strings given
// stays as written.
std::u16string FormatMessageText(std::u16string_view text, const std::vector<std::u16string>& inserts);

// An entry as the event viewer shows it: the message of its ErrorCode with
// %1 the device's (or driver's) name and %2... the packet's strings, without
// the line break that ends the message. Empty when the table has no such
// message.
std::optional<std::u16string> RenderEventLogEntry(const EventLogEntry& entry, const MessageTable& table);
// Every kept entry, in order; one without a message in the table in the
// host's own one-line form (FormatEventLogEntry).
std::vector<std::u16string> RenderEventLog(const MessageTable& table);

// ---------------------------------------------------------------- user handles
size_t OpenUserHandleCount();  // files, events, threads and keys still open

}  // namespace host

// What the user side's own files share; not for tests.
namespace host::user {

// The entry of the namespace and interface services: true when the call
// ends at once with *status: called above PASSIVE_LEVEL (a violation; when
// captured, STATUS_INVALID_DEVICE_STATE), or failed by the fault plan (the
// plan's status, or when it names none STATUS_INSUFFICIENT_RESOURCES).
bool Refused(const char* service, const void* caller, NTSTATUS* status);

// The PDO behind an enabled device interface whose name in \GLOBAL?? is
// leaf (USB#VID_...#{guid}), referenced; null when there is none or its
// device is not present.
PDEVICE_OBJECT EnabledInterfaceDevice(std::u16string_view leaf);

// The user-mode names (\\?\...) of a class's interfaces: every registered
// one, or only the enabled ones; of one device instance when instance is not
// empty.
std::vector<std::u16string> InterfaceNames(const GUID& classGuid, std::u16string_view instance, bool enabledOnly);

// An object a user handle stands for. Handles hold it shared, so a request
// or a wait that found it keeps it while the handle is being closed.
class UserObject {
public:
    virtual ~UserObject() = default;
    // The dispatcher object a wait on the handle waits for; null: not waitable.
    virtual PVOID Waitable() { return nullptr; }
    // The handle closes (CloseHandle, or RegCloseKey for a key).
    virtual void Close() {}
};

HANDLE InsertHandle(std::shared_ptr<UserObject> object);
std::shared_ptr<UserObject> LookUpHandle(HANDLE handle);  // null when not open
std::shared_ptr<UserObject> TakeHandle(HANDLE handle);    // removes it; null when not open
template <class T>
std::shared_ptr<T> LookUp(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(LookUpHandle(handle));
}

// An open file on a device.
struct UserFile : UserObject {
    PFILE_OBJECT file = nullptr;  // set before the handle exists, never changed
    bool overlapped = false;      // FILE_FLAG_OVERLAPPED; otherwise every call waits for its request
    bool readAccess = false;
    bool writeAccess = false;
    // The file object's event: cleared when a request starts, set when one completes.
    KEVENT event;
    // Synchronous files serialise their requests and the close, as the I/O
    // manager's file-object lock does: a synchronization event, set while free.
    KEVENT lock;

    PVOID Waitable() override { return &event; }
    void Close() override;
};

// An event's handle as the object a request signals (its Waitable is the
// KEVENT); null when the handle is no event.
std::shared_ptr<UserObject> LookUpEvent(HANDLE handle);

// The file a handle stands for, with a reference on its file object taken
// while the handle is still open: the reference of one request, which the
// request releases when it ends. Null when the handle is no file.
std::shared_ptr<UserFile> ReferenceFile(HANDLE handle);

// Set the last error of a failed call (the Win32 error a status becomes, or
// an error) and return FALSE.
int FailWithStatus(NTSTATUS status);
int FailWithError(DWORD error);

// Cancels the requests the calling thread issued and waits for them, as the
// I/O manager does when a thread ends.
void CancelThreadIo();

}  // namespace host::user
