// Counted strings: RtlInitUnicodeString, RtlCopyUnicodeString,
// RtlFreeUnicodeString, RtlEqualUnicodeString and the two appends, with the
// platform's rules (lengths in bytes, never past MaximumLength, a terminator
// only where it fits).
#include "host/reg/registry.h"

#include <cstring>

namespace {

constexpr size_t MaximumCountedBytes = 0xFFFE;                           // the largest even USHORT
constexpr ULONG PoolTagString = 'S' << 24 | 'g' << 16 | 'e' << 8 | 'R';  // "RegS" in memory

// Appends bytes to a counted string; the terminator is added only when it fits.
NTSTATUS AppendBytes(PUNICODE_STRING destination, const WCHAR* source, size_t bytes)
{
    if (bytes == 0) {
        return STATUS_SUCCESS;
    }
    if (destination->Length + bytes > destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memmove(reinterpret_cast<uint8_t*>(destination->Buffer) + destination->Length, source, bytes);
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength) {
        destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

}  // namespace

namespace host::reg {

size_t WideLength(PCWSTR text)
{
    size_t n = 0;
    if (text != nullptr) {
        while (text[n] != 0) {
            n++;
        }
    }
    return n;
}

NTSTATUS AllocateUnicodeString(PUNICODE_STRING string, std::u16string_view text)
{
    size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    if (bytes > MaximumCountedBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, PoolTagString));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    string->Buffer = buffer;
    string->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

}  // namespace host::reg

using host::reg::WideLength;

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    size_t bytes = WideLength(SourceString) * sizeof(WCHAR);
    if (bytes > MaximumCountedBytes - sizeof(WCHAR)) {
        bytes = MaximumCountedBytes - sizeof(WCHAR);  // cut to what a counted string can hold
    }
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(SourceString == nullptr ? 0 : bytes + sizeof(WCHAR));
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (SourceString == nullptr || SourceString->Buffer == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    size_t bytes = SourceString->Length;
    if (bytes > DestinationString->MaximumLength) {
        bytes = DestinationString->MaximumLength & ~static_cast<size_t>(1);
    }
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = static_cast<USHORT>(bytes);
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString->Buffer != nullptr) {
        ExFreePool(UnicodeString->Buffer);
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    std::u16string_view a = host::reg::View(String1);
    std::u16string_view b = host::reg::View(String2);
    if (CaseInSensitive) {
        return host::reg::EqualNoCase(a, b);
    }
    return a == b;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (Source == nullptr || Source->Buffer == nullptr) {
        return STATUS_SUCCESS;
    }
    return AppendBytes(Destination, Source->Buffer, Source->Length);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    return AppendBytes(Destination, Source, WideLength(Source) * sizeof(WCHAR));
}
