// Reading .reg files: the text's encoding, the header line, [key] and
// [-key] lines, "name"=data lines with their continuations. The whole file is
// checked before anything is handed back, so an import applies all or nothing.
#include "host/user/host_user.h"

#include <charconv>
#include <cstring>

namespace host {

namespace {

constexpr std::u16string_view kHeaderVersion5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeaderRegedit4 = u"REGEDIT4";

struct Line {
    size_t number;
    std::u16string text;
};

bool SetError(LineError* error, size_t line, std::string message)
{
    error->line = line;
    error->message = std::move(message);
    return false;
}

// UTF-8 without replacement: the line of the first malformed sequence is
// reported instead.
bool DecodeUtf8(std::string_view bytes, std::u16string* text, size_t* badLine)
{
    size_t line = 1;
    for (size_t i = 0; i < bytes.size();) {
        auto byte = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
        uint32_t c = byte(i);
        size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
        if (extra == 9 || i + extra >= bytes.size()) {
            *badLine = line;
            return false;
        }
        c &= extra == 0 ? 0x7F : 0x3F >> extra;
        for (size_t k = 1; k <= extra; k++) {
            if ((byte(i + k) & 0xC0) != 0x80) {
                *badLine = line;
                return false;
            }
            c = (c << 6) | (byte(i + k) & 0x3F);
        }
        static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (c < kSmallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            *badLine = line;
            return false;
        }
        if (c >= 0x10000) {
            text->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            text->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            text->push_back(static_cast<char16_t>(c));
        }
        line += c == u'\n' ? 1 : 0;
        i += extra + 1;
    }
    return true;
}

// Version 5 files are UTF-16LE with a byte-order mark (or UTF-8); REGEDIT4
// files are 8-bit text.
bool Decode(std::string_view bytes, std::u16string* text, LineError* error)
{
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
        bytes.remove_prefix(2);
        text->resize(bytes.size() / 2);
        std::memcpy(text->data(), bytes.data(), text->size() * sizeof(char16_t));
        if (bytes.size() % 2 != 0) {
            size_t lines = 1;
            for (char16_t c : *text) {
                lines += c == u'\n' ? 1 : 0;
            }
            return SetError(error, lines, "the UTF-16 text ends in half a character");
        }
        return true;
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    } else if (bytes.substr(0, kHeaderRegedit4.size()) == "REGEDIT4") {
        for (char c : bytes) {
            text->push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
        }
        return true;
    }
    size_t badLine = 0;
    if (!DecodeUtf8(bytes, text, &badLine)) {
        return SetError(error, badLine, "the text is neither UTF-16 with a byte-order mark nor UTF-8");
    }
    return true;
}

// Lines end in CR LF, LF or CR; the break after the last line opens none.
std::vector<Line> SplitLines(std::u16string_view text)
{
    std::vector<Line> lines;
    size_t number = 1;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != u'\r' && text[i] != u'\n') {
            continue;
        }
        lines.push_back(Line{number++, std::u16string(text.substr(start, i - start))});
        if (i + 1 < text.size() && text[i] == u'\r' && text[i + 1] == u'\n') {
            i++;
        }
        start = i + 1;
    }
    if (start < text.size()) {
        lines.push_back(Line{number, std::u16string(text.substr(start))});
    }
    return lines;
}

std::u16string_view Trim(std::u16string_view s)
{
    while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix)
{
    if (s.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); i++) {
        char16_t a = s[i] >= u'A' && s[i] <= u'Z' ? static_cast<char16_t>(s[i] + 0x20) : s[i];
        if (a != prefix[i]) {
            return false;
        }
    }
    return true;
}

// 1 to maxDigits hex digits, the whole of s.
bool ParseHex(std::u16string_view s, size_t maxDigits, ULONG* value)
{
    if (s.empty() || s.size() > maxDigits) {
        return false;
    }
    std::string digits;
    for (char16_t c : s) {
        if (c > 0x7F) {
            return false;
        }
        digits.push_back(static_cast<char>(c));
    }
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), *value, 16);
    return error == std::errc() && end == digits.data() + digits.size();
}

// A quoted string from s[*at] (the opening quote), with \\ and \" escaped.
bool ParseQuoted(std::u16string_view s, size_t* at, std::u16string* out, std::string* problem)
{
    for (size_t i = *at + 1; i < s.size(); i++) {
        if (s[i] == u'"') {
            *at = i + 1;
            return true;
        }
        if (s[i] == u'\\') {
            if (i + 1 >= s.size() || (s[i + 1] != u'\\' && s[i + 1] != u'"')) {
                *problem = "a backslash in a string must be followed by \\ or \"";
                return false;
            }
            i++;
        }
        out->push_back(s[i]);
    }
    *problem = "a string without its closing quote";
    return false;
}

class Parser {
public:
    Parser(std::vector<Line> lines, LineError* error) : mLines(std::move(lines)), mError(error) {}

    bool Run(std::vector<RegFileKey>* keys, RegFileFormat* format);

private:
    bool Header(const Line& line, bool* done);
    bool KeyLine(const Line& line, std::u16string_view text);
    bool ValueLine(size_t* index, std::u16string_view text);
    bool Data(size_t* index, std::u16string_view data, RegFileValue* value);
    bool HexData(size_t* index, std::u16string_view list, RegFileValue* value);
    bool HexSegment(size_t line, std::u16string_view segment, bool continued, std::vector<uint8_t>* bytes);
    bool Fail(size_t line, std::string message) { return SetError(mError, line, std::move(message)); }

    std::vector<Line> mLines;
    LineError* mError;
    std::vector<RegFileKey> mKeys;
    RegFileFormat mFormat = RegFileFormat::Version5;
};

bool Parser::Run(std::vector<RegFileKey>* keys, RegFileFormat* format)
{
    bool headerSeen = false;
    for (size_t i = 0; i < mLines.size(); i++) {
        std::u16string_view text = Trim(mLines[i].text);
        if (!headerSeen) {
            if (!text.empty() && !Header(mLines[i], &headerSeen)) {
                return false;
            }
            continue;
        }
        if (text.empty() || text.front() == u';') {
            continue;
        }
        bool ok;
        if (text.front() == u'[') {
            ok = KeyLine(mLines[i], text);
        } else if (text.front() == u'"' || text.front() == u'@') {
            ok = ValueLine(&i, text);
        } else {
            ok = Fail(mLines[i].number, "expected [key] or \"name\"=data");
        }
        if (!ok) {
            return false;
        }
    }
    if (!headerSeen) {
        return Fail(mLines.empty() ? 1 : mLines.back().number, "the file has no header line");
    }
    *keys = std::move(mKeys);
    *format = mFormat;
    return true;
}

bool Parser::Header(const Line& line, bool* done)
{
    std::u16string_view text = Trim(line.text);
    if (text == kHeaderVersion5) {
        mFormat = RegFileFormat::Version5;
    } else if (text == kHeaderRegedit4) {
        mFormat = RegFileFormat::Regedit4;
    } else {
        return Fail(line.number, "the first line must be \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
    }
    *done = true;
    return true;
}

bool Parser::KeyLine(const Line& line, std::u16string_view text)
{
    if (text.back() != u']' || text.size() < 3) {
        return Fail(line.number, "a key line must be [path] or [-path]");
    }
    std::u16string_view path = text.substr(1, text.size() - 2);
    RegFileKey key;
    key.remove = path.front() == u'-';
    if (key.remove) {
        path.remove_prefix(1);
    }
    std::optional<std::u16string> kernelPath = KernelRegistryPath(path);
    if (!kernelPath) {
        return Fail(line.number, "\"" + Utf8(path) +
                                     "\" is not a key below HKEY_LOCAL_MACHINE, HKEY_USERS, "
                                     "HKEY_CLASSES_ROOT or HKEY_CURRENT_CONFIG");
    }
    if (key.remove && path.find(u'\\') == std::u16string_view::npos) {
        return Fail(line.number, "a root key cannot be deleted");
    }
    key.path = std::move(*kernelPath);
    mKeys.push_back(std::move(key));
    return true;
}

bool Parser::ValueLine(size_t* index, std::u16string_view text)
{
    const size_t line = mLines[*index].number;
    if (mKeys.empty()) {
        return Fail(line, "a value before the first [key]");
    }
    if (mKeys.back().remove) {
        return Fail(line, "a value under a key being deleted");
    }
    RegFileValue value;
    size_t at = 1;  // after the @ of the default value
    if (text.front() == u'"') {
        at = 0;
        std::string problem;
        if (!ParseQuoted(text, &at, &value.name, &problem)) {
            return Fail(line, problem);
        }
    }
    std::u16string_view rest = Trim(text.substr(at));
    if (rest.empty() || rest.front() != u'=') {
        return Fail(line, "a value name must be followed by =");
    }
    if (!Data(index, Trim(rest.substr(1)), &value)) {
        return false;
    }
    mKeys.back().values.push_back(std::move(value));
    return true;
}

bool Parser::Data(size_t* index, std::u16string_view data, RegFileValue* value)
{
    const size_t line = mLines[*index].number;
    std::string problem;
    if (data == u"-") {
        value->remove = true;
        return true;
    }
    if (!data.empty() && data.front() == u'"') {
        std::u16string text;
        size_t at = 0;
        if (!ParseQuoted(data, &at, &text, &problem)) {
            return Fail(line, problem);
        }
        if (!Trim(data.substr(at)).empty()) {
            return Fail(line, "text after the closing quote");
        }
        text.push_back(u'\0');
        value->type = REG_SZ;
        value->data.resize(text.size() * sizeof(char16_t));
        std::memcpy(value->data.data(), text.data(), value->data.size());
        return true;
    }
    if (StartsWithNoCase(data, u"dword:")) {
        ULONG number;
        if (!ParseHex(data.substr(6), 8, &number)) {
            return Fail(line, "dword: must be followed by 1 to 8 hex digits");
        }
        value->type = REG_DWORD;
        value->data.resize(sizeof number);
        std::memcpy(value->data.data(), &number, sizeof number);
        return true;
    }
    if (StartsWithNoCase(data, u"hex:")) {
        value->type = REG_BINARY;
        return HexData(index, data.substr(4), value);
    }
    if (StartsWithNoCase(data, u"hex(")) {
        size_t close = data.find(u')');
        if (close == std::u16string_view::npos || close + 1 >= data.size() || data[close + 1] != u':' ||
            !ParseHex(data.substr(4, close - 4), 8, &value->type)) {
            return Fail(line, "hex( must be followed by a type in hex and ):");
        }
        return HexData(index, data.substr(close + 2), value);
    }
    return Fail(line, "the data must be \"text\", dword:, hex:, hex(type): or -");
}

// A list of hex bytes, continued on the next line after a trailing backslash.
bool Parser::HexData(size_t* index, std::u16string_view list, RegFileValue* value)
{
    std::vector<uint8_t> bytes;
    while (true) {
        std::u16string_view segment = Trim(list);
        bool continued = !segment.empty() && segment.back() == u'\\';
        if (continued) {
            segment.remove_suffix(1);
        }
        if (!HexSegment(mLines[*index].number, segment, continued, &bytes)) {
            return false;
        }
        if (!continued) {
            break;
        }
        if (++*index >= mLines.size()) {
            return Fail(mLines.back().number, "the file ends inside a continued value");
        }
        list = mLines[*index].text;
        if (Trim(list).empty()) {
            return Fail(mLines[*index].number, "a continued value goes on on an empty line");
        }
    }
    bool narrowText = mFormat == RegFileFormat::Regedit4 &&
                      (value->type == REG_SZ || value->type == REG_EXPAND_SZ || value->type == REG_MULTI_SZ);
    if (!narrowText) {
        value->data = std::move(bytes);
        return true;
    }
    // REGEDIT4 holds the text of string types in 8-bit characters.
    for (uint8_t b : bytes) {
        value->data.push_back(b);
        value->data.push_back(0);
    }
    return true;
}

bool Parser::HexSegment(size_t line, std::u16string_view segment, bool continued, std::vector<uint8_t>* bytes)
{
    segment = Trim(segment);
    if (segment.empty()) {
        return true;
    }
    size_t start = 0;
    while (true) {
        size_t comma = segment.find(u',', start);
        std::u16string_view item = Trim(segment.substr(start, comma - start));
        bool last = comma == std::u16string_view::npos;
        ULONG byte;
        if (item.empty() && last && continued && start != 0) {
            return true;  // "..,\" : the list goes on on the next line
        }
        if (!ParseHex(item, 2, &byte)) {
            return Fail(line, "hex data must be bytes of 1 or 2 hex digits separated by commas");
        }
        bytes->push_back(static_cast<uint8_t>(byte));
        if (last) {
            return true;
        }
        start = comma + 1;
    }
}

}  // namespace

bool ParseRegFile(std::string_view bytes, std::vector<RegFileKey>* keys, RegFileFormat* format, LineError* error)
{
    keys->clear();
    std::u16string text;
    if (!Decode(bytes, &text, error)) {
        return false;
    }
    return Parser(SplitLines(text), error).Run(keys, format);
}

}  // namespace host
