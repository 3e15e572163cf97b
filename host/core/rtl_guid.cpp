// RtlGUIDFromString: the brace form {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
// and nothing else (no missing braces, no spaces, no other length).
#include "platform/wdk.h"

namespace {

constexpr size_t GuidTextCharacters = 38;

int HexDigit(WCHAR c)
{
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// Reads count hex digits at *at; false on any other character.
bool ReadHex(const WCHAR*& at, int count, uint64_t* value)
{
    *value = 0;
    for (int i = 0; i < count; i++) {
        int digit = HexDigit(*at++);
        if (digit < 0) {
            return false;
        }
        *value = (*value << 4) | static_cast<uint64_t>(digit);
    }
    return true;
}

bool Expect(const WCHAR*& at, WCHAR c)
{
    return *at++ == c;
}

}  // namespace

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid)
{
    if (GuidString == nullptr || GuidString->Buffer == nullptr ||
        GuidString->Length != GuidTextCharacters * sizeof(WCHAR)) {
        return STATUS_INVALID_PARAMETER;
    }
    const WCHAR* at = GuidString->Buffer;
    uint64_t data1, data2, data3, clock, node;
    bool ok = Expect(at, u'{') && ReadHex(at, 8, &data1) && Expect(at, u'-') && ReadHex(at, 4, &data2) &&
              Expect(at, u'-') && ReadHex(at, 4, &data3) && Expect(at, u'-') && ReadHex(at, 4, &clock) &&
              Expect(at, u'-') && ReadHex(at, 12, &node) && Expect(at, u'}');
    if (!ok) {
        return STATUS_INVALID_PARAMETER;
    }
    Guid->Data1 = static_cast<ULONG>(data1);
    Guid->Data2 = static_cast<USHORT>(data2);
    Guid->Data3 = static_cast<USHORT>(data3);
    Guid->Data4[0] = static_cast<UCHAR>(clock >> 8);
    Guid->Data4[1] = static_cast<UCHAR>(clock);
    for (int i = 0; i < 6; i++) {
        Guid->Data4[2 + i] = static_cast<UCHAR>(node >> (8 * (5 - i)));
    }
    return STATUS_SUCCESS;
}
