// Text of registry values for tests, tools and reports: UTF-8 and UTF-16
// conversion, typed views of a value's bytes, one-line renderings.
#include "host/reg/host_reg.h"

#include <cstdio>
#include <cstring>

namespace host {

std::string Utf8(std::u16string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string Utf16(std::string_view text)
{
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
        uint32_t c = byte(i);
        size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
        bool valid = extra < 4 && i + extra < text.size();
        if (valid) {
            c &= extra == 0 ? 0x7F : extra == 1 ? 0x1F : extra == 2 ? 0x0F : 0x07;
            for (size_t k = 1; k <= extra && valid; k++) {
                valid = (byte(i + k) & 0xC0) == 0x80;
                c = (c << 6) | (byte(i + k) & 0x3F);
            }
        }
        if (!valid) {
            out += u'\uFFFD';
            i++;
            continue;
        }
        i += extra + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// A number of exactly its own size and type.
template <typename Number>
static std::optional<Number> NumberOf(const RegistryValue& value, ULONG type)
{
    if (value.type != type || value.data.size() != sizeof(Number)) {
        return std::nullopt;
    }
    Number number;
    std::memcpy(&number, value.data.data(), sizeof number);
    return number;
}

std::optional<ULONG> RegistryValue::Dword() const
{
    return NumberOf<ULONG>(*this, REG_DWORD);
}

std::optional<ULONGLONG> RegistryValue::Qword() const
{
    return NumberOf<ULONGLONG>(*this, REG_QWORD);
}

static std::u16string Characters(const std::vector<uint8_t>& data)
{
    std::u16string chars(data.size() / sizeof(char16_t), u'\0');
    std::memcpy(chars.data(), data.data(), chars.size() * sizeof(char16_t));
    return chars;
}

std::u16string RegistryValue::Text() const
{
    std::u16string chars = Characters(data);
    size_t end = chars.find(u'\0');
    return end == std::u16string::npos ? chars : chars.substr(0, end);
}

std::vector<std::u16string> RegistryValue::Strings() const
{
    std::vector<std::u16string> strings;
    std::u16string chars = Characters(data);
    size_t start = 0;
    while (start < chars.size()) {
        size_t end = chars.find(u'\0', start);
        if (end == start) {
            break;  // the empty string that ends the list
        }
        if (end == std::u16string::npos) {
            strings.push_back(chars.substr(start));
            break;
        }
        strings.push_back(chars.substr(start, end - start));
        start = end + 1;
    }
    return strings;
}

std::string FormatValueData(ULONG type, const std::vector<uint8_t>& data)
{
    RegistryValue value{u"", type, data};
    char number[32];
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        bool terminated = data.size() >= 2 && data[data.size() - 1] == 0 && data[data.size() - 2] == 0;
        return std::string(type == REG_SZ ? "REG_SZ" : "REG_EXPAND_SZ") + " \"" + Utf8(value.Text()) + "\"" +
               (terminated || data.empty() ? "" : " (unterminated)");
    }
    case REG_MULTI_SZ: {
        std::string out = "REG_MULTI_SZ";
        for (const std::u16string& s : value.Strings()) {
            out += " \"" + Utf8(s) + "\"";
        }
        return out;
    }
    case REG_DWORD:
        if (auto v = value.Dword()) {
            std::snprintf(number, sizeof number, "0x%x", *v);
            return std::string("REG_DWORD ") + number;
        }
        break;
    case REG_QWORD:
        if (auto v = value.Qword()) {
            std::snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(*v));
            return std::string("REG_QWORD ") + number;
        }
        break;
    default: break;
    }
    std::snprintf(number, sizeof number, "type %u,", type);
    std::string out = number;
    for (uint8_t b : data) {
        std::snprintf(number, sizeof number, " %02x", b);
        out += number;
    }
    return out;
}

}  // namespace host
