// The settings of one run: a .reg file and --set values, checked before the
// host starts and applied to the instrument's hardware key before it is
// plugged in (--set after the file, so that it wins), and the key exported
// after the run in the format asked for.
#pragma once

#include "host/user/host_user.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tools {

struct SettingsPlan {
    std::string filePath;                    // empty: none
    std::vector<host::RegFileKey> fileKeys;  // the file as parsed
    std::vector<host::RegFileValue> sets;    // --set values, in order
};

// Reads, parses and checks the file and every --set; false with *error (one
// line: which file or value, and what is wrong with it).
bool PrepareSettings(const std::string& filePath, const std::vector<std::string>& assignments, SettingsPlan* plan,
                     std::string* error);

// Imports the plan into the registry, the --set values into the hardware key
// of instancePath; prints what was applied and a line for every number the
// driver will use differently (bulk packets of packetSize bytes). Runs on an
// initialised host. False with *error when the registry refuses the import.
bool ApplySettings(const SettingsPlan& plan, std::u16string_view instancePath, unsigned packetSize, std::FILE* out,
                   std::string* error);

// "utf16" (regedit's "Windows Registry Editor Version 5.00") or "regedit4".
bool ParseExportFormat(const std::string& name, host::RegFileFormat* format, std::string* error);
// Writes the hardware key of instancePath to path; false with *error.
bool ExportSettings(const std::string& path, host::RegFileFormat format, std::u16string_view instancePath,
                    std::FILE* out, std::string* error);

}  // namespace tools
