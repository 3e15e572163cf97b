#include "usbsim/scpi_parser.h"

#include <cctype>
#include <charconv>
#include <cstddef>

namespace usbsim::scpi {

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Splits at separator outside single- or double-quoted strings.
std::vector<std::string_view> SplitOutsideQuotes(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    // Holds the quote character that is open, so the other kind inside it is plain text. A doubled
    // quote closes and reopens at once, and an unclosed one keeps the rest of the text in one
    // part.
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == separator) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last part is added even when empty: "a,,b" gives three parts and empty text gives one.
    parts.push_back(text.substr(start));
    return parts;
}

struct PatternNode {
    std::string_view mnemonic;
    bool optional;
};

void PatternNodes(std::string_view pattern, std::vector<PatternNode>& nodes)
{
    nodes.clear();
    size_t i = 0;
    while (i < pattern.size()) {
        bool optional = pattern[i] == '[';
        if (optional)
            ++i;
        if (i < pattern.size() && pattern[i] == ':')
            ++i;
        size_t end = pattern.find_first_of(":[]", i);
        if (end == std::string_view::npos)
            end = pattern.size();
        nodes.push_back({pattern.substr(i, end - i), optional});
        i = end;
        if (i < pattern.size() && pattern[i] == ']')
            ++i;
    }
}

// Mnemonics are ASCII (IEEE 488.2 program headers), so the case rules are
// ASCII's, whatever the process's locale.
bool IsLower(char c)
{
    return c >= 'a' && c <= 'z';
}

char Upper(char c)
{
    return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i]))
            return false;
    return true;
}

bool MatchMnemonic(std::string_view mnemonic, std::string_view word)
{
    size_t shortLength = 0;
    while (shortLength < mnemonic.size() && !IsLower(mnemonic[shortLength]))
        ++shortLength;
    return EqualNoCase(mnemonic, word) || EqualNoCase(mnemonic.substr(0, shortLength), word);
}

bool MatchNodes(const std::vector<PatternNode>& pattern, size_t p, const std::vector<std::string_view>& words, size_t w)
{
    if (p == pattern.size())
        return w == words.size();
    // Takes the word if it fits and falls back to skipping an optional node. VOLT against
    // "[SOURce]:VOLTage[:LEVel]" skips SOURce, matches VOLTage and skips LEVel once the words have
    // run out.
    if (w < words.size() && MatchMnemonic(pattern[p].mnemonic, words[w]) && MatchNodes(pattern, p + 1, words, w + 1))
        return true;
    return pattern[p].optional && MatchNodes(pattern, p + 1, words, w);
}

std::pair<std::string_view, bool> StripQuery(std::string_view text)
{
    if (!text.empty() && text.back() == '?')
        return {text.substr(0, text.size() - 1), true};
    return {text, false};
}

}  // namespace

std::vector<std::string_view> SplitProgramMessages(std::string_view text)
{
    std::vector<std::string_view> messages;
    for (std::string_view message : SplitOutsideQuotes(text, '\n')) {
        message = Trim(message);
        if (!message.empty())
            messages.push_back(message);
    }
    return messages;
}

std::vector<std::string_view> SplitUnits(std::string_view message)
{
    return SplitOutsideQuotes(message, ';');
}

std::optional<MessageUnit> ParseUnit(std::string_view unit)
{
    unit = Trim(unit);
    if (unit.empty())
        return std::nullopt;
    MessageUnit parsed;
    size_t end = 0;
    while (end < unit.size() && !IsSpace(unit[end]))
        ++end;
    parsed.header = std::string(unit.substr(0, end));
    // The trimmed unit is not empty and starts with no white space, so the header has at least one
    // character for back().
    parsed.query = parsed.header.back() == '?';
    std::string_view rest = Trim(unit.substr(end));
    // Splitting an empty rest would give one empty parameter instead of none.
    if (!rest.empty())
        for (std::string_view parameter : SplitOutsideQuotes(rest, ','))
            parsed.parameters.emplace_back(Trim(parameter));
    return parsed;
}

bool MatchHeader(std::string_view pattern, std::string_view header)
{
    auto [patternPath, patternQuery] = StripQuery(pattern);
    auto [headerPath, headerQuery] = StripQuery(header);
    if (patternQuery != headerQuery || headerPath.empty())
        return false;
    if (headerPath.front() == ':')
        headerPath.remove_prefix(1);
    // A message's header is matched against one pattern after another: the
    // thread keeps the lists' room rather than allocate two for each.
    thread_local std::vector<std::string_view> words;
    thread_local std::vector<PatternNode> nodes;
    words.clear();
    size_t start = 0;
    for (size_t i = 0; i <= headerPath.size(); ++i) {
        if (i == headerPath.size() || headerPath[i] == ':') {
            if (i == start)
                return false;  // an empty node ("A::B", a trailing ':')
            words.push_back(headerPath.substr(start, i - start));
            start = i + 1;
        }
    }
    PatternNodes(patternPath, nodes);
    return MatchNodes(nodes, 0, words, 0);
}

std::optional<double> ParseNumber(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    // from_chars would also take "inf" and "nan", which are not NRf.
    std::string_view body = text;
    if (!body.empty() && body.front() == '-')
        body.remove_prefix(1);
    if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.'))
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters, as in "5V", and values outside the range of double both fail.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace usbsim::scpi
