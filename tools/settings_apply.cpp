#include "tools/settings_apply.h"

#include "host/pnp/devnode.h"
#include "tools/files.h"
#include "tools/settings_check.h"

namespace tools {

namespace {

void PrintClampNotes(const std::vector<host::RegFileValue>& values, unsigned packetSize, std::FILE* out)
{
    for (const host::RegFileValue& value : values) {
        if (const auto note = ClampNote(value, packetSize)) {
            std::fprintf(out, "setting %s\n", note->c_str());
        }
    }
}

}  // namespace

bool PrepareSettings(const std::string& filePath, const std::vector<std::string>& assignments, SettingsPlan* plan,
                     std::string* error)
{
    *plan = SettingsPlan();
    for (const std::string& assignment : assignments) {
        host::RegFileValue value;
        if (!ParseAssignment(assignment, &value, error)) {
            return false;
        }
        plan->sets.push_back(std::move(value));
    }
    if (filePath.empty()) {
        return true;
    }
    plan->filePath = filePath;
    std::string bytes;
    std::string reason;
    if (!ReadWholeFile(filePath, &bytes, &reason)) {
        *error = "settings " + filePath + ": " + reason;
        return false;
    }
    host::RegFileFormat format;
    host::LineError lineError;
    if (!host::ParseRegFile(bytes, &plan->fileKeys, &format, &lineError)) {
        *error =
            "settings " + filePath + ": refused, line " + std::to_string(lineError.line) + ": " + lineError.message;
        return false;
    }
    if (!CheckSettingsFile(plan->fileKeys, &reason)) {
        *error = "settings " + filePath + ": refused: " + reason;
        return false;
    }
    return true;
}

bool ApplySettings(const SettingsPlan& plan, std::u16string_view instancePath, unsigned packetSize, std::FILE* out,
                   std::string* error)
{
    // A copy, because the key added below must not enter the plan: the summary further down counts
    // plan.fileKeys as the file's own.
    std::vector<host::RegFileKey> keys = plan.fileKeys;
    if (!plan.sets.empty()) {
        host::RegFileKey key;
        // Appended as a separate last key even when the file already holds this path; the two are
        // not merged, so their order in the text matters.
        key.path = host::HardwareKeyPath(instancePath);
        key.values = plan.sets;
        keys.push_back(std::move(key));
    }
    // Also reached by a file that parsed to no keys: the call succeeds without an "imported" line.
    if (keys.empty()) {
        return true;
    }
    std::string bytes;
    host::LineError lineError;
    // The import runs only when formatting succeeded. Its line number is left out of the error
    // because it would count lines of this generated text, not of the user's file.
    if (!host::FormatRegFile(keys, host::RegFileFormat::Version5, &bytes, &lineError) ||
        !host::ImportRegFile(bytes, &lineError)) {
        *error = "settings: the registry refused them: " + lineError.message;
        return false;
    }
    size_t fileValues = 0;
    for (const host::RegFileKey& key : plan.fileKeys) {
        fileValues += key.values.size();
        // The file may hold keys other than hardware keys; their values count in the total but get
        // no clamp note.
        if (IsHardwareKey(key.path)) {
            PrintClampNotes(key.values, packetSize, out);
        }
    }
    if (!plan.filePath.empty()) {
        std::fprintf(out, "settings %s: imported, %zu value%s in %zu key%s\n", plan.filePath.c_str(), fileValues,
                     fileValues == 1 ? "" : "s", plan.fileKeys.size(), plan.fileKeys.size() == 1 ? "" : "s");
    }
    for (const host::RegFileValue& value : plan.sets) {
        const std::u16string key = host::HardwareKeyPath(instancePath);
        std::fprintf(out, "setting %s set in %s\n", host::Utf8(value.name).c_str(),
                     host::Utf8(host::RootedRegistryPath(key).value_or(key)).c_str());
    }
    PrintClampNotes(plan.sets, packetSize, out);
    return true;
}

bool ParseExportFormat(const std::string& name, host::RegFileFormat* format, std::string* error)
{
    if (name == "utf16") {
        *format = host::RegFileFormat::Version5;
        return true;
    }
    if (name == "regedit4") {
        *format = host::RegFileFormat::Regedit4;
        return true;
    }
    *error = "--export-format takes utf16 or regedit4, not \"" + name + "\"";
    return false;
}

bool ExportSettings(const std::string& path, host::RegFileFormat format, std::u16string_view instancePath,
                    std::FILE* out, std::string* error)
{
    std::string bytes;
    host::LineError lineError;
    if (!host::ExportRegFile(host::HardwareKeyPath(instancePath), format, &bytes, &lineError)) {
        *error = "export " + path + ": " + lineError.message;
        return false;
    }
    std::string reason;
    // The key is exported to memory first, so a refused export leaves an existing file at this
    // path untouched.
    if (!WriteWholeFile(path, bytes, &reason)) {
        *error = "export " + path + ": " + reason;
        return false;
    }
    std::fprintf(out, "export %s: the instrument's hardware key, %zu bytes (%s)\n", path.c_str(), bytes.size(),
                 format == host::RegFileFormat::Version5 ? "UTF-16, regedit's format" : "REGEDIT4, 8-bit text");
    return true;
}

}  // namespace tools
