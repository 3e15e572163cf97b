// The registry, device nodes and event log as tests and tools see them.
// Paths are kernel paths (\Registry\Machine\...); names are case-insensitive.
#pragma once

#include "host/pnp/devnode.h"
#include "platform/wdk.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// ---------------------------------------------------------------- text
std::string Utf8(std::u16string_view text);
std::u16string Utf16(std::string_view text);

// ---------------------------------------------------------------- registry
inline constexpr char16_t DeviceMapKey[] = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP";
inline constexpr char16_t SerialCommKey[] = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
inline constexpr char16_t ServicesKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";

struct RegistryValue {
    std::u16string name;
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;  // exactly as written

    std::optional<ULONG> Dword() const;           // a REG_DWORD of 4 bytes
    std::optional<ULONGLONG> Qword() const;       // a REG_QWORD of 8 bytes
    std::u16string Text() const;                  // the characters up to the first terminator, or all of them
    std::vector<std::u16string> Strings() const;  // a REG_MULTI_SZ's strings
};

// The registry as at boot: the standard keys and nothing else. Device nodes
// are forgotten too (DevNode pointers become invalid), so no PDO may exist
// (a violation otherwise). Handles still open keep their keys, which are no
// longer in the tree, and are still reported.
void ResetRegistry();

bool RegistryKeyExists(std::u16string_view path);
void CreateRegistryKey(std::u16string_view path);  // with every missing parent
// Writes a value as an installer or an administrator would (creates the key
// path; not counted as left by a driver).
void WriteRegistryValue(std::u16string_view path, std::u16string_view name, ULONG type, const void* data, size_t size);
void WriteRegistryDword(std::u16string_view path, std::u16string_view name, ULONG value);
// REG_SZ (or REG_EXPAND_SZ) with its terminator, or without one when terminated is false.
void WriteRegistryString(std::u16string_view path, std::u16string_view name, std::u16string_view text,
                         bool terminated = true, ULONG type = REG_SZ);
void WriteRegistryMultiString(std::u16string_view path, std::u16string_view name,
                              const std::vector<std::u16string>& strings);
std::optional<RegistryValue> ReadRegistryValue(std::u16string_view path, std::u16string_view name);
bool DeleteRegistryValue(std::u16string_view path, std::u16string_view name);
std::vector<RegistryValue> RegistryValues(std::u16string_view path);    // creation order; empty when no key
std::vector<std::u16string> RegistrySubkeys(std::u16string_view path);  // creation order
size_t OpenKeyHandleCount();
std::string FormatValueData(ULONG type, const std::vector<uint8_t>& data);  // REG_SZ "COM3", REG_DWORD 0x5, ...

// Hardware-key values by instance path, before or after the device arrives.
void PresetHardwareDword(std::u16string_view instancePath, std::u16string_view name, ULONG value);
void PresetHardwareString(std::u16string_view instancePath, std::u16string_view name, std::u16string_view text);
std::optional<RegistryValue> ReadHardwareValue(std::u16string_view instancePath, std::u16string_view name);

// ---------------------------------------------------------------- event log
enum class EventLogSource { Driver, Device };

// An entry as IoWriteErrorLogEntry received it.
struct EventLogEntry {
    ULONG sequence = 0;  // 1 for the first entry since the last ClearEventLog
    int64_t time = 0;    // host time of the write, 100 ns units
    const void* ioObject = nullptr;
    EventLogSource source = EventLogSource::Driver;
    std::u16string objectName;  // the driver's name, or the device object's name (empty when unnamed)
    UCHAR entrySize = 0;
    // The IO_ERROR_LOG_PACKET fields.
    UCHAR majorFunctionCode = 0;
    UCHAR retryCount = 0;
    USHORT dumpDataSize = 0;
    USHORT numberOfStrings = 0;
    USHORT stringOffset = 0;
    USHORT eventCategory = 0;
    NTSTATUS errorCode = 0;
    ULONG uniqueErrorValue = 0;
    NTSTATUS finalStatus = 0;
    ULONG sequenceNumber = 0;
    ULONG ioControlCode = 0;
    LONGLONG deviceOffset = 0;
    std::vector<uint8_t> dumpData;        // DumpDataSize bytes from offset 40
    std::vector<std::u16string> strings;  // the insertion strings, from StringOffset
    std::vector<uint8_t> raw;             // the whole entry as written
};

std::vector<EventLogEntry> EventLogEntries();
void ClearEventLog();
// One line per entry for a tool: sequence, source, codes and the strings.
std::string FormatEventLogEntry(const EventLogEntry& entry);

}  // namespace host
