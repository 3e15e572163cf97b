// RtlQueryRegistryValues: walks a query table over a key, calling each
// entry's routine with a value's type, data and length as stored (or storing
// it directly), with the flags REQUIRED, DIRECT, NOEXPAND, TYPECHECK,
// SUBKEY, TOPKEY, NOVALUE and DELETE.
//
// The registry lock is never held while a routine runs: each value is copied
// out first, so a routine may itself call the registry (ReadDwordValue's
// writing back of a default does).
#include "host/core/core.h"
#include "host/reg/registry.h"

#include <cstring>
#include <memory>

using namespace host;
using namespace host::reg;

namespace {

constexpr ULONG TypeMask = (1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1;
const WCHAR EmptyData[1] = {0};

// One value handed to an entry, in a buffer of exactly its length so that a
// read past it is caught.
struct Piece {
    std::u16string name;
    ULONG type;
    std::unique_ptr<uint8_t[]> bytes;
    ULONG length;

    Piece(std::u16string n, ULONG t, const void* data, size_t size)
        : name(std::move(n)), type(t), bytes(size ? new uint8_t[size] : nullptr), length(static_cast<ULONG>(size))
    {
        if (size != 0) {
            std::memcpy(bytes.get(), data, size);
        }
    }
    PVOID Data() const { return bytes ? static_cast<PVOID>(bytes.get()) : const_cast<WCHAR*>(EmptyData); }
};

std::u16string_view Chars(const void* data, size_t bytes)
{
    return std::u16string_view(static_cast<const char16_t*>(data), bytes / sizeof(char16_t));
}

// The host's system environment, for REG_EXPAND_SZ values.
std::u16string ExpandEnvironment(std::u16string_view text)
{
    static const std::pair<std::u16string_view, std::u16string_view> environment[] = {
        {u"SystemRoot", u"C:\\Windows"},
        {u"SystemDrive", u"C:"},
    };
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t close = text[i] == u'%' ? text.find(u'%', i + 1) : std::u16string_view::npos;
        if (close != std::u16string_view::npos) {
            std::u16string_view name = text.substr(i + 1, close - i - 1);
            bool known = false;
            for (const auto& [variable, value] : environment) {
                if (EqualNoCase(variable, name)) {
                    out += value;
                    known = true;
                    break;
                }
            }
            if (known) {
                i = close + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

// What the entry is handed for one stored value: REG_EXPAND_SZ expanded and
// REG_MULTI_SZ split into its strings, unless NOEXPAND.
std::vector<Piece> PiecesOf(const PRTL_QUERY_REGISTRY_TABLE entry, const Value& value)
{
    std::vector<Piece> pieces;
    bool expand = (entry->Flags & RTL_QUERY_REGISTRY_NOEXPAND) == 0;
    if (expand && value.type == REG_EXPAND_SZ) {
        std::u16string_view text = Chars(value.data.data(), value.data.size());
        text = text.substr(0, text.find(u'\0'));
        std::u16string expanded = ExpandEnvironment(text) + u'\0';
        pieces.emplace_back(value.name, REG_SZ, expanded.data(), expanded.size() * sizeof(char16_t));
    } else if (expand && value.type == REG_MULTI_SZ) {
        std::u16string_view text = Chars(value.data.data(), value.data.size());
        while (!text.empty() && text.front() != u'\0') {
            size_t end = text.find(u'\0');
            std::u16string one(text.substr(0, end));
            one += u'\0';
            pieces.emplace_back(value.name, REG_SZ, one.data(), one.size() * sizeof(char16_t));
            text.remove_prefix(end == std::u16string_view::npos ? text.size() : end + 1);
        }
    } else {
        pieces.emplace_back(value.name, value.type, value.data.data(), value.data.size());
    }
    return pieces;
}

bool IsStringType(ULONG type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// DIRECT: strings into the UNICODE_STRING at EntryContext (a buffer is
// allocated when it has none); other data into the ULONG there, or, when
// longer than a ULONG, into the buffer whose size the first LONG gives
// (negative: data only; positive: length, type, then data).
NTSTATUS StoreDirect(const PRTL_QUERY_REGISTRY_TABLE entry, const Piece& piece)
{
    if (entry->EntryContext == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsStringType(piece.type)) {
        auto* destination = static_cast<PUNICODE_STRING>(entry->EntryContext);
        std::u16string_view text = Chars(piece.Data(), piece.length);
        text = text.substr(0, text.find(u'\0'));
        size_t needed = (text.size() + 1) * sizeof(WCHAR);
        if (needed > 0xFFFE) {
            return STATUS_BUFFER_OVERFLOW;
        }
        if (destination->Buffer == nullptr) {
            return AllocateUnicodeString(destination, text);
        }
        if (needed > destination->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(destination->Buffer, text.data(), text.size() * sizeof(WCHAR));
        destination->Buffer[text.size()] = 0;
        destination->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
        return STATUS_SUCCESS;
    }
    if (piece.length <= sizeof(ULONG)) {
        std::memcpy(entry->EntryContext, piece.Data(), piece.length);
        return STATUS_SUCCESS;
    }
    LONG declared;
    std::memcpy(&declared, entry->EntryContext, sizeof declared);
    auto* out = static_cast<uint8_t*>(entry->EntryContext);
    if (declared < 0) {
        if (piece.length > static_cast<ULONG>(-static_cast<int64_t>(declared))) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(out, piece.Data(), piece.length);
        return STATUS_SUCCESS;
    }
    if (static_cast<uint64_t>(piece.length) + 2 * sizeof(ULONG) > static_cast<ULONG>(declared)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG header[2] = {piece.length, piece.type};
    std::memcpy(out, header, sizeof header);
    std::memcpy(out + sizeof header, piece.Data(), piece.length);
    return STATUS_SUCCESS;
}

NTSTATUS HandValue(const PRTL_QUERY_REGISTRY_TABLE entry, const Value& value, PVOID context)
{
    if ((entry->Flags & (RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK)) ==
            (RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK) &&
        (entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) != value.type) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    for (const Piece& piece : PiecesOf(entry, value)) {
        NTSTATUS status;
        if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) {
            status = StoreDirect(entry, piece);
        } else {
            std::u16string name = piece.name;
            name += u'\0';
            status =
                entry->QueryRoutine(name.data(), piece.type, piece.Data(), piece.length, context, entry->EntryContext);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// The entry's default, when it names one, as a value.
bool DefaultValue(const PRTL_QUERY_REGISTRY_TABLE entry, Value* value)
{
    ULONG type = entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK ? entry->DefaultType & TypeMask : entry->DefaultType;
    if (type == REG_NONE || entry->DefaultData == nullptr) {
        return false;
    }
    size_t length = entry->DefaultLength;
    if (length == 0 && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        length = (WideLength(static_cast<PCWSTR>(entry->DefaultData)) + 1) * sizeof(WCHAR);
    } else if (length == 0 && type == REG_MULTI_SZ) {
        // Up to the empty string that ends the list.
        auto* p = static_cast<PCWSTR>(entry->DefaultData);
        while (!(p[length] == 0 && (length == 0 || p[length - 1] == 0))) {
            length++;
        }
        length = (length + 1) * sizeof(WCHAR);
    }
    const auto* bytes = static_cast<const uint8_t*>(entry->DefaultData);
    *value = Value{std::u16string(entry->Name ? entry->Name : u""), type, {bytes, bytes + length}, false};
    return true;
}

std::vector<Value> SnapshotValues(const KeyPtr& key)
{
    std::lock_guard<std::mutex> guard(Lock());
    return key->values;
}

NTSTATUS QueryAllValues(const PRTL_QUERY_REGISTRY_TABLE entry, const KeyPtr& key, PVOID context)
{
    std::vector<Value> values = SnapshotValues(key);
    if (values.empty() && (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE)) {
        return entry->QueryRoutine(nullptr, REG_NONE, nullptr, 0, context, entry->EntryContext);
    }
    for (const Value& value : values) {
        NTSTATUS status = HandValue(entry, value, context);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS QueryNamedValue(const PRTL_QUERY_REGISTRY_TABLE entry, const KeyPtr& key, PVOID context)
{
    std::u16string_view name(entry->Name, WideLength(entry->Name));
    Value value;
    bool found;
    {
        std::lock_guard<std::mutex> guard(Lock());
        const Value* stored = FindValueLocked(*key, name);
        found = stored != nullptr;
        if (found) {
            value = *stored;
        }
    }
    if (!found) {
        if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        return DefaultValue(entry, &value) ? HandValue(entry, value, context) : STATUS_SUCCESS;
    }
    NTSTATUS status = HandValue(entry, value, context);
    if (NT_SUCCESS(status) && (entry->Flags & RTL_QUERY_REGISTRY_DELETE)) {
        std::lock_guard<std::mutex> guard(Lock());
        DeleteValueLocked(*key, name);
    }
    return status;
}

}  // namespace

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment)
{
    const void* caller = __builtin_return_address(0);
    NTSTATUS status;
    if (Refused("RtlQueryRegistryValues", caller, &status)) {
        return status;
    }
    if (QueryTable == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    KeyPtr top;
    status = TargetKey(RelativeTo, Path, KEY_QUERY_VALUE, OpenMode::OpenExisting, &top);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KeyPtr current = top;
    // The table ends with an entry that has neither a routine nor SUBKEY/DIRECT.
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
         entry->QueryRoutine != nullptr || (entry->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT));
         entry++) {
        if (entry->Flags & (RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_SUBKEY)) {
            current = top;
        }
        if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            status = LookupKey(top, std::u16string_view(entry->Name, WideLength(entry->Name)), OpenMode::OpenExisting,
                               &current);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            // A subkey entry with a routine is also called for every value of the subkey.
            status = entry->QueryRoutine ? QueryAllValues(entry, current, Context) : STATUS_SUCCESS;
        } else if (entry->Name == nullptr) {
            if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) {
                return STATUS_INVALID_PARAMETER;  // nowhere to store every value
            }
            status = QueryAllValues(entry, current, Context);
        } else {
            status = QueryNamedValue(entry, current, Context);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}
