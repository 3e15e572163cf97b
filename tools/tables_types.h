// The shapes of the tables generated from the project's lists at build time
// (cmake/ToolTables.cmake writes them into tools/tables.h of the build).
#pragma once

namespace tools {

enum class SettingType { Dword, String };

// One value the driver reads from a device's hardware key.
struct SettingSpec {
    const char* name;
    SettingType type;
    const char* defaultValue;  // decimal for a dword; empty for a string (none)
    const char* reader;        // "link", "device" or "port"
    const char* meaning;
};

struct Win32ErrorName {
    unsigned long error;
    const char* name;
};

}  // namespace tools
