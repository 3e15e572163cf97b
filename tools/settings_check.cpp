#include "tools/settings_check.h"

#include "tmc/link_settings.h"
#include "tools/tables.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace tools {

namespace {

// The leading backslash makes this match a whole last path component: a key named "My Device
// Parameters" does not qualify.
constexpr std::u16string_view kHardwareKeyLeaf = u"\\Device Parameters";
constexpr std::u16string_view kEnumPart = u"\\Enum\\";

std::string KnownNames()
{
    std::string names;
    for (const SettingSpec& spec : DriverSettings()) {
        names += std::string(names.empty() ? "" : ", ") + spec.name;
    }
    return names;
}

const char* TypeName(SettingType type)
{
    return type == SettingType::Dword ? "a number (REG_DWORD)" : "a string (REG_SZ)";
}

// Accepts the text only when all of it is one number that fits 32 bits: "0x1F" gives 31, while
// "12k", "-1" and "" give none.
std::optional<uint32_t> ParseNumber(std::string_view text)
{
    const std::string digits(text);
    // strtoull would take leading blanks and a sign.
    if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0]))) {
        return std::nullopt;
    }
    // The base is chosen here instead of letting strtoull guess, so a leading zero does not mean
    // octal: "010" is 10. A bare "0x" is too short to count as hex, and the decimal parse then
    // stops at the x and refuses it.
    const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // look like a failed parse.
    errno = 0;
    const unsigned long long number = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
    // errno catches what overflows unsigned long long; the last test catches what fits there but
    // not in a DWORD, such as 4294967296.
    if (errno != 0 || end == digits.c_str() || *end != '\0' || number > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(number);
}

std::vector<uint8_t> DwordBytes(uint32_t number)
{
    std::vector<uint8_t> bytes(sizeof number);
    std::memcpy(bytes.data(), &number, sizeof number);
    return bytes;
}

// REG_SZ data is UTF-16 with its terminator counted: "abc" becomes four units, 8 bytes.
std::vector<uint8_t> StringBytes(std::string_view utf8)
{
    std::u16string text = host::Utf16(utf8);
    text.push_back(u'\0');
    std::vector<uint8_t> bytes(text.size() * sizeof(char16_t));
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

std::string Lower(std::u16string_view text)
{
    std::string lower = host::Utf8(text);
    for (char& c : lower) {
        // tolower is undefined for negative values, which a plain char can hold for the bytes of
        // non-ASCII UTF-8 text.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

}  // namespace

std::span<const SettingSpec> DriverSettings()
{
    return generated::kSettings;
}

// The result points into the table itself, or is null for an unknown name.
const SettingSpec* FindSetting(std::string_view name)
{
    for (const SettingSpec& spec : DriverSettings()) {
        // The lengths must match first: strncasecmp compares only name.size() characters, so
        // "ReadBuffer" would otherwise match "ReadBufferSize".
        if (std::strlen(spec.name) == name.size() && strncasecmp(spec.name, name.data(), name.size()) == 0) {
            return &spec;
        }
    }
    return nullptr;
}

bool ParseAssignment(std::string_view text, host::RegFileValue* value, std::string* error)
{
    // The first equals sign splits the text, so a string value may contain more of them.
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        *error = "--set takes Name=Value, not \"" + std::string(text) + "\"";
        return false;
    }
    const std::string_view name = text.substr(0, equals);
    const std::string_view given = text.substr(equals + 1);
    const SettingSpec* spec = FindSetting(name);
    if (spec == nullptr) {
        *error = "unknown setting \"" + std::string(name) + "\" (the driver reads: " + KnownNames() + ")";
        return false;
    }
    *value = host::RegFileValue();
    // The table's spelling is stored, not the user's: "readbuffersize=4096" sets ReadBufferSize.
    value->name = host::Utf16(spec->name);
    if (spec->type == SettingType::String) {
        value->type = REG_SZ;
        value->data = StringBytes(given);
        return true;
    }
    const std::optional<uint32_t> number = ParseNumber(given);
    if (!number) {
        *error = std::string(spec->name) + " takes a number from 0 to 4294967295 (decimal or 0x hex), not \"" +
                 std::string(given) + "\"";
        return false;
    }
    value->type = REG_DWORD;
    value->data = DwordBytes(*number);
    return true;
}

bool CheckValue(const host::RegFileValue& value, std::string* error)
{
    const std::string name = host::Utf8(value.name);
    const SettingSpec* spec = FindSetting(name);
    if (spec == nullptr) {
        *error = "unknown setting \"" + name + "\" (the driver reads: " + KnownNames() + ")";
        return false;
    }
    // A removal has no data to check against a type, but its name must still be a known one.
    if (value.remove) {
        return true;
    }
    // The size is tested as well as the type, since a value marked REG_DWORD may carry some other
    // number of bytes.
    const bool fits = spec->type == SettingType::Dword ? value.type == REG_DWORD && value.data.size() == sizeof(ULONG)
                                                       : value.type == REG_SZ;
    if (!fits) {
        *error = "\"" + name + "\" must be " + TypeName(spec->type) + "; the driver would ignore this one and use " +
                 (spec->defaultValue[0] != '\0' ? "its default " + std::string(spec->defaultValue) : "none");
        return false;
    }
    return true;
}

bool IsHardwareKey(std::u16string_view kernelPath)
{
    const std::string path = Lower(kernelPath);
    const std::string leaf = Lower(kHardwareKeyLeaf);
    // The length test comes first to keep the subtraction from wrapping on a path shorter than the
    // leaf. Both sides are lowered, so letter case in the file does not matter.
    return path.size() > leaf.size() && path.compare(path.size() - leaf.size(), leaf.size(), leaf) == 0 &&
           path.find(Lower(kEnumPart)) != std::string::npos;
}

bool CheckSettingsFile(const std::vector<host::RegFileKey>& keys, std::string* error)
{
    for (const host::RegFileKey& key : keys) {
        // Keys that are removed or are not hardware keys pass unchecked, so unknown names in them
        // are no error.
        if (key.remove || !IsHardwareKey(key.path)) {
            continue;
        }
        for (const host::RegFileValue& value : key.values) {
            if (!CheckValue(value, error)) {
                return false;
            }
        }
    }
    return true;
}

std::optional<std::string> ClampNote(const host::RegFileValue& value, unsigned packetSize)
{
    // These tests make the function usable on unchecked values, and the size test keeps the copy
    // below within the data.
    if (value.remove || value.type != REG_DWORD || value.data.size() != sizeof(ULONG)) {
        return std::nullopt;
    }
    ULONG given;
    std::memcpy(&given, value.data.data(), sizeof given);
    const std::string name = host::Utf8(value.name);
    const SettingSpec* spec = FindSetting(name);
    if (spec == nullptr) {
        return std::nullopt;
    }
    // The comparisons below are case-sensitive, so they use the table's spelling; a value from a
    // file may be written in another case.
    const std::string_view canonical = spec->name;
    // Starts equal to the given number, so a setting without a branch below yields no note. A
    // newly clamped setting needs its own branch here to be reported.
    ULONG used = given;
    std::string why;
    if (canonical == "ReadBufferSize") {
        // The size is clamped first and then fitted to packets, so a number within the limits can
        // still be reported as changed.
        used = ReadTransferSize(ClampBufferSize(given), packetSize);
        why = "at most " + std::to_string(kMaximumBufferSizeBytes) + ", whole " + std::to_string(packetSize) +
              "-byte packets with room for an answer";
    } else if (canonical == "WriteBufferSize") {
        used = RoundToPacketSize(ClampWriteBufferSize(given), packetSize);
        why = "at most " + std::to_string(kMaximumBufferSizeBytes) + ", whole " + std::to_string(packetSize) +
              "-byte packets";
    } else if (canonical == "ReadBufferCount" || canonical == "WriteBufferCount") {
        used = ClampBufferCount(given);
        why = "1 to " + std::to_string(kMaximumBufferCount);
    } else if (canonical == "TxTerminationType") {
        used = ClampTxTermination(given);
        why = "0 to " + std::to_string(kHighestTxTermination);
    }
    if (used == given) {
        return std::nullopt;
    }
    return std::string(spec->name) + "=" + std::to_string(given) + ": the driver uses " + std::to_string(used) + " (" +
           why + ")";
}

}  // namespace tools
