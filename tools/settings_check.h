// Settings the command is given (--set Name=Value, --settings FILE.reg),
// checked against the one list of the values the driver reads from a
// device's hardware key (generated from package/settings.tsv): an unknown
// name or a value of the wrong type is refused with a clear error, never
// passed on to be replaced by a default; a number the driver clamps is named
// with the value the driver uses instead.
#pragma once

#include "host/user/host_user.h"
#include "tools/tables_types.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tools {

std::span<const SettingSpec> DriverSettings();
// Registry value names compare case-insensitively.
const SettingSpec* FindSetting(std::string_view name);

// "ReadBufferSize=4096" (decimal or 0x hex for a number, any text for a
// string) as the registry value it sets; false with *error otherwise.
bool ParseAssignment(std::string_view text, host::RegFileValue* value, std::string* error);

// A value found in a hardware key of a settings file: known by name, of its
// type (REG_DWORD for a number, REG_SZ for a string), or a removal.
bool CheckValue(const host::RegFileValue& value, std::string* error);
// Whether a key of a settings file is a device's hardware key, whose values
// the checks apply to (...\Enum\...\Device Parameters).
bool IsHardwareKey(std::u16string_view kernelPath);
// Every value in the file's hardware keys; the first bad one in *error.
bool CheckSettingsFile(const std::vector<host::RegFileKey>& keys, std::string* error);

// What the driver makes of a number it clamps, with bulk packets of
// packetSize bytes: "the driver uses 512 (...)". Empty when it uses the
// number as given.
std::optional<std::string> ClampNote(const host::RegFileValue& value, unsigned packetSize);

}  // namespace tools
