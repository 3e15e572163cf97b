// Reading a message file (.mc) as the message compiler does: the header's
// severity, facility and language names, then one definition per message
// (MessageId, Severity, Facility, SymbolicName, Language and its text up to
// a line holding a single period). Identifiers are built as the compiler's -c
// builds them: severity in bits 30-31, the customer flag (bit 29), facility in
// bits 16-27, the code in bits 0-15. Each text line ends in CR LF, as in the
// compiled table.
#include "host/reg/registry.h"
#include "host/user/host_user.h"

#include <cstdlib>

namespace host {

namespace {

constexpr ULONG kCustomerFlag = 0x20000000;
constexpr ULONG kMaxFacility = 0xFFF;
constexpr ULONG kMaxCode = 0xFFFF;

struct Names {
    std::vector<std::pair<std::u16string, ULONG>> entries;

    const ULONG* Find(std::u16string_view name) const
    {
        for (const auto& [entryName, value] : entries) {
            if (reg::EqualNoCase(entryName, name)) {
                return &value;
            }
        }
        return nullptr;
    }
};

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

bool Number(std::string_view text, ULONG* value)
{
    std::string digits(Trim(text));
    if (digits.empty()) {
        return false;
    }
    char* end = nullptr;
    unsigned long parsed = std::strtoul(digits.c_str(), &end, 0);
    if (*end != '\0' || parsed > 0xFFFFFFFFul) {
        return false;
    }
    *value = static_cast<ULONG>(parsed);
    return true;
}

class McParser {
public:
    McParser(std::string_view text, LineError* error) : mText(text), mError(error)
    {
        mSeverities.entries = {{u"Success", 0}, {u"Informational", 1}, {u"Warning", 2}, {u"Error", 3}};
        mFacilities.entries = {{u"System", 0xFF}, {u"Application", 0xFFF}};
        mLanguages.entries = {{u"English", 1}};
    }

    bool Run(MessageTable* table);

private:
    bool NextLine(std::string_view* line);
    bool Fail(std::string message);
    bool Statement(std::string_view keyword, std::string_view value);
    bool NameList(std::string_view value, Names* names, ULONG maximum);
    bool Text(std::string_view language);
    bool Finish();

    std::string_view mText;
    size_t mAt = 0;
    size_t mLine = 0;
    LineError* mError;
    Names mSeverities, mFacilities, mLanguages;
    MessageTable mTable;
    bool mInMessage = false;
    bool mHasText = false;
    ULONG mCode = 0, mSeverity = 0, mFacility = 0;
    MessageDefinition mCurrent;
};

bool McParser::NextLine(std::string_view* line)
{
    if (mAt >= mText.size()) {
        return false;
    }
    size_t end = mText.find('\n', mAt);
    if (end == std::string_view::npos) {
        end = mText.size();
    }
    *line = mText.substr(mAt, end - mAt);
    if (!line->empty() && line->back() == '\r') {
        line->remove_suffix(1);
    }
    mAt = end + 1;
    mLine++;
    return true;
}

bool McParser::Fail(std::string message)
{
    mError->line = mLine;
    mError->message = std::move(message);
    return false;
}

bool McParser::Run(MessageTable* table)
{
    std::string_view line;
    while (NextLine(&line)) {
        std::string_view text = Trim(line);
        if (text.empty() || text.front() == ';') {
            continue;
        }
        size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            return Fail("expected keyword=value");
        }
        std::string_view value = Trim(text.substr(equals + 1));
        // A list in parentheses may go on over several lines.
        std::string joined(value);
        while (!joined.empty() && joined.front() == '(' && joined.find(')') == std::string::npos) {
            if (!NextLine(&line)) {
                return Fail("the file ends inside a list");
            }
            joined += ' ';
            joined += Trim(line);
        }
        if (!Statement(Trim(text.substr(0, equals)), joined)) {
            return false;
        }
    }
    if (!Finish()) {
        return false;
    }
    *table = std::move(mTable);
    return true;
}

bool McParser::Statement(std::string_view keyword, std::string_view value)
{
    std::u16string key = Utf16(keyword);
    std::u16string name = Utf16(value);
    auto is = [&](std::u16string_view k) { return reg::EqualNoCase(key, k); };
    if (is(u"MessageIdTypedef") || is(u"OutputBase")) {
        return true;
    }
    if (is(u"SeverityNames")) {
        return NameList(value, &mSeverities, 3);
    }
    if (is(u"FacilityNames")) {
        return NameList(value, &mFacilities, kMaxFacility);
    }
    if (is(u"LanguageNames")) {
        return NameList(value, &mLanguages, 0xFFFF);
    }
    if (is(u"MessageId")) {
        if (!Finish()) {
            return false;
        }
        mInMessage = true;
        ULONG code = mCode + 1;
        bool relative = !value.empty() && value.front() == '+';
        if (!value.empty() && !Number(relative ? value.substr(1) : value, &code)) {
            return Fail("MessageId must be a number");
        }
        mCode = relative ? mCode + code : code;
        if (mCode > kMaxCode) {
            return Fail("a message code above 0xFFFF");
        }
        mCurrent = MessageDefinition{};
        return true;
    }
    if (!mInMessage) {
        return Fail("\"" + std::string(keyword) + "\" before the first MessageId");
    }
    if (is(u"Severity") || is(u"Facility")) {
        const ULONG* found = (is(u"Severity") ? mSeverities : mFacilities).Find(name);
        if (found == nullptr) {
            return Fail("no " + std::string(keyword) + " is named " + std::string(value));
        }
        (is(u"Severity") ? mSeverity : mFacility) = *found;
        return true;
    }
    if (is(u"SymbolicName")) {
        mCurrent.symbolicName = name;
        return true;
    }
    if (is(u"Language")) {
        if (mLanguages.Find(name) == nullptr) {
            return Fail("no language is named " + std::string(value));
        }
        return Text(value);
    }
    return Fail("unknown keyword " + std::string(keyword));
}

// name=value[:symbol] entries between parentheses.
bool McParser::NameList(std::string_view value, Names* names, ULONG maximum)
{
    if (value.size() < 2 || value.front() != '(' || value.back() != ')') {
        return Fail("a list of names must be in parentheses");
    }
    names->entries.clear();
    std::string_view rest = value.substr(1, value.size() - 2);
    while (!(rest = Trim(rest)).empty()) {
        size_t end = rest.find_first_of(" \t");
        std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        size_t equals = entry.find('=');
        std::string_view number = equals == std::string_view::npos ? std::string_view() : entry.substr(equals + 1);
        number = number.substr(0, number.find(':'));
        ULONG parsed;
        if (equals == 0 || !Number(number, &parsed) || parsed > maximum) {
            return Fail("a list entry must be name=number[:symbol] with a number up to " + std::to_string(maximum));
        }
        names->entries.emplace_back(Utf16(entry.substr(0, equals)), parsed);
    }
    return true;
}

// The text after Language=, up to a line holding a single period; the first
// language's text is the message's.
bool McParser::Text(std::string_view language)
{
    std::u16string text;
    std::string_view line;
    while (NextLine(&line)) {
        if (line == ".") {
            if (!mHasText) {
                mCurrent.text = std::move(text);
                mHasText = true;
            }
            return true;
        }
        text += Utf16(line);
        text += u"\r\n";
    }
    return Fail("the text of language " + std::string(language) + " has no closing period");
}

// Ends the message being defined, if any.
bool McParser::Finish()
{
    if (!mInMessage) {
        return true;
    }
    if (!mHasText) {
        return Fail("message " + std::to_string(mCode) + " has no text");
    }
    mCurrent.id = (mSeverity << 30) | kCustomerFlag | (mFacility << 16) | mCode;
    if (mTable.Find(mCurrent.id) != nullptr) {
        return Fail("a second message with the identifier of message " + std::to_string(mCode));
    }
    mTable.messages.push_back(std::move(mCurrent));
    mInMessage = false;
    mHasText = false;
    return true;
}

}  // namespace

const MessageDefinition* MessageTable::Find(ULONG id) const
{
    for (const MessageDefinition& message : messages) {
        if (message.id == id) {
            return &message;
        }
    }
    return nullptr;
}

bool ParseMessageFile(std::string_view mcText, MessageTable* table, LineError* error)
{
    return McParser(mcText, error).Run(table);
}

}  // namespace host
