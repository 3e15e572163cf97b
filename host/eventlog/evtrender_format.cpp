// Message text with inserts, as the platform's message formatting expands
// it for the event viewer: %1 to %99 take the insertion strings (an optional
// !format! applies printf's string conversion: flags, width, precision),
// %0 ends the text without its line break, %n is a line break, %r a carriage
// return, %t a tab, and %%, %space, %. and %! stand for the character.
// Inserted strings are not expanded again.
#include "host/user/host_user.h"

namespace host {

namespace {

struct StringFormat {
    bool leftAlign = false;
    size_t width = 0;
    size_t precision = SIZE_MAX;
};

// A printf conversion of a string: [-][width][.precision] then s, S, ls, ws or hs.
bool ParseStringFormat(std::u16string_view spec, StringFormat* format)
{
    size_t i = 0;
    auto digits = [&](size_t* value) {
        *value = 0;
        while (i < spec.size() && spec[i] >= u'0' && spec[i] <= u'9') {
            *value = *value * 10 + (spec[i++] - u'0');
        }
    };
    while (i < spec.size() && spec[i] == u'-') {
        format->leftAlign = true;
        i++;
    }
    digits(&format->width);
    if (i < spec.size() && spec[i] == u'.') {
        i++;
        digits(&format->precision);
    }
    std::u16string_view conversion = spec.substr(i);
    return conversion == u"s" || conversion == u"S" || conversion == u"ls" || conversion == u"ws" ||
           conversion == u"hs";
}

std::u16string Apply(const StringFormat& format, std::u16string_view text)
{
    std::u16string out(text.substr(0, format.precision));
    if (out.size() < format.width) {
        std::u16string pad(format.width - out.size(), u' ');
        out = format.leftAlign ? out + pad : pad + out;
    }
    return out;
}

// %n[!format!] at text[at] (the percent sign); returns the characters used.
size_t Insert(std::u16string_view text, size_t at, const std::vector<std::u16string>& inserts, std::u16string* out)
{
    size_t i = at + 1;
    size_t number = 0;
    while (i < text.size() && i < at + 3 && text[i] >= u'0' && text[i] <= u'9') {
        number = number * 10 + (text[i++] - u'0');
    }
    StringFormat format;
    bool formatted = false;
    if (i < text.size() && text[i] == u'!') {
        size_t close = text.find(u'!', i + 1);
        if (close != std::u16string_view::npos) {
            formatted = ParseStringFormat(text.substr(i + 1, close - i - 1), &format);
            i = close + 1;
        }
    }
    if (number > inserts.size()) {
        *out += text.substr(at, i - at);  // nothing to insert: the viewer shows what was written
    } else {
        *out += formatted ? Apply(format, inserts[number - 1]) : inserts[number - 1];
    }
    return i - at;
}

}  // namespace

std::u16string FormatMessageText(std::u16string_view text, const std::vector<std::u16string>& inserts)
{
    std::u16string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != u'%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char16_t next = text[i + 1];
        if (next >= u'1' && next <= u'9') {
            i += Insert(text, i, inserts, &out) - 1;
            continue;
        }
        i++;
        switch (next) {
        case u'0': return out;
        case u'n': out += u"\r\n"; break;
        case u'r': out += u'\r'; break;
        case u't': out += u'\t'; break;
        default:
            out += next;  // %%, %space, %. and %! and any other character stand for themselves
            break;
        }
    }
    return out;
}

}  // namespace host
