// Writing .reg files: one [key] section per key, its values as "text",
// dword: or hex(type): data wrapped as the platform's editor wraps it, in
// UTF-16LE with a byte-order mark (version 5) or 8-bit text (REGEDIT4). A value
// whose bytes a quoted string would not give back exactly is written as hex,
// so that importing the file again restores every byte.
#include "host/user/host_user.h"

#include <cstdio>
#include <cstring>

namespace host {

namespace {

constexpr size_t kLineWidth = 80;  // the editor's hex lines end before this column
constexpr std::u16string_view kHexContinuation = u"\\\r\n  ";

bool SetError(LineError* error, std::string message)
{
    error->line = 0;
    error->message = std::move(message);
    return false;
}

std::u16string Characters(const std::vector<uint8_t>& data)
{
    std::u16string chars(data.size() / sizeof(char16_t), u'\0');
    std::memcpy(chars.data(), data.data(), chars.size() * sizeof(char16_t));
    return chars;
}

std::u16string Quoted(std::u16string_view text)
{
    std::u16string out = u"\"";
    for (char16_t c : text) {
        if (c == u'\\' || c == u'"') {
            out += u'\\';
        }
        out += c;
    }
    return out + u"\"";
}

// REGEDIT4's 8-bit text holds U+0000 to U+00FF only.
bool Holds(RegFileFormat format, std::u16string_view text)
{
    if (format == RegFileFormat::Version5) {
        return true;
    }
    for (char16_t c : text) {
        if (c > 0xFF) {
            return false;
        }
    }
    return true;
}

// A REG_SZ reads back from "text" only when it is whole characters ending in
// its one terminator, with no line break (which would end the line).
bool QuotableString(const std::vector<uint8_t>& data, std::u16string* text)
{
    if (data.size() < sizeof(char16_t) || data.size() % sizeof(char16_t) != 0) {
        return false;
    }
    std::u16string chars = Characters(data);
    if (chars.back() != u'\0') {
        return false;
    }
    chars.pop_back();
    for (char16_t c : chars) {
        if (c == u'\0' || c == u'\r' || c == u'\n') {
            return false;
        }
    }
    *text = std::move(chars);
    return true;
}

// The bytes a hex list holds: REGEDIT4 keeps the text of string types in
// 8-bit characters. False when the value has a character above U+00FF there.
bool HexBytes(const RegFileValue& value, RegFileFormat format, std::vector<uint8_t>* bytes)
{
    bool narrowText = format == RegFileFormat::Regedit4 &&
                      (value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ);
    if (!narrowText) {
        *bytes = value.data;
        return true;
    }
    std::u16string chars = Characters(value.data);
    if (value.data.size() % sizeof(char16_t) != 0 || !Holds(format, chars)) {
        return false;
    }
    for (char16_t c : chars) {
        bytes->push_back(static_cast<uint8_t>(c));
    }
    return true;
}

std::u16string Ascii(const char* text)
{
    return std::u16string(text, text + std::strlen(text));
}

// head is what precedes the list on its line ("name"=hex(2):).
std::u16string HexList(size_t headLength, const std::vector<uint8_t>& bytes)
{
    std::u16string out;
    size_t column = headLength;
    for (size_t i = 0; i < bytes.size(); i++) {
        char item[4];
        std::snprintf(item, sizeof item, "%02x", bytes[i]);
        out += Ascii(item);
        column += 2;
        if (i + 1 == bytes.size()) {
            break;
        }
        out += u',';
        column += 1;
        // Room for one more byte, its comma and the backslash.
        if (column + 4 > kLineWidth - 1) {
            out += kHexContinuation;
            column = 2;
        }
    }
    return out;
}

bool ValueLine(const RegFileValue& value, RegFileFormat format, std::u16string* line, LineError* error)
{
    std::u16string head = value.name.empty() ? u"@=" : Quoted(value.name) + u"=";
    std::u16string text;
    if (value.remove) {
        *line = head + u"-";
        return true;
    }
    if (value.type == REG_SZ && QuotableString(value.data, &text) && Holds(format, text)) {
        *line = head + Quoted(text);
        return true;
    }
    if (value.type == REG_DWORD && value.data.size() == sizeof(ULONG)) {
        ULONG number;
        std::memcpy(&number, value.data.data(), sizeof number);
        char digits[16];
        std::snprintf(digits, sizeof digits, "dword:%08x", number);
        *line = head + Ascii(digits);
        return true;
    }
    std::vector<uint8_t> bytes;
    if (!HexBytes(value, format, &bytes)) {
        return SetError(error, "value \"" + Utf8(value.name) + "\" has characters REGEDIT4 cannot hold");
    }
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, value.type == REG_BINARY ? "hex:" : "hex(%x):", value.type);
    head += Ascii(prefix);
    *line = head + HexList(head.size(), bytes);
    return true;
}

bool Section(const RegFileKey& key, RegFileFormat format, std::u16string* out, LineError* error)
{
    std::optional<std::u16string> rooted = RootedRegistryPath(key.path);
    if (!rooted) {
        return SetError(error, "\"" + Utf8(key.path) + "\" is not a key below \\Registry\\Machine or \\Registry\\User");
    }
    *out += u"[" + std::u16string(key.remove ? u"-" : u"") + *rooted + u"]\r\n";
    for (const RegFileValue& value : key.values) {
        std::u16string line;
        if (!ValueLine(value, format, &line, error)) {
            return false;
        }
        *out += line + u"\r\n";
    }
    *out += u"\r\n";
    return true;
}

bool Encode(std::u16string_view text, RegFileFormat format, std::string* bytes, LineError* error)
{
    bytes->clear();
    if (format == RegFileFormat::Version5) {
        bytes->append("\xFF\xFE");
        const char* raw = reinterpret_cast<const char*>(text.data());
        bytes->append(raw, text.size() * sizeof(char16_t));
        return true;
    }
    if (!Holds(format, text)) {
        return SetError(error, "a key or value name has characters REGEDIT4 cannot hold");
    }
    for (char16_t c : text) {
        bytes->push_back(static_cast<char>(c));
    }
    return true;
}

}  // namespace

bool FormatRegFile(const std::vector<RegFileKey>& keys, RegFileFormat format, std::string* bytes, LineError* error)
{
    std::u16string text =
        format == RegFileFormat::Version5 ? u"Windows Registry Editor Version 5.00\r\n\r\n" : u"REGEDIT4\r\n\r\n";
    for (const RegFileKey& key : keys) {
        if (!Section(key, format, &text, error)) {
            return false;
        }
    }
    return Encode(text, format, bytes, error);
}

}  // namespace host
