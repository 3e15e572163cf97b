// Bounded formatting into a wide-character buffer: %s (wide string), %d
// (signed 32-bit), %u (unsigned 32-bit) and %%. The arguments are typed, so a
// conversion that does not match its argument is refused instead of reading
// the wrong thing.
#pragma once

#include "platform/wdk.h"

struct WideFormatArg {
    enum class Kind { Text, Signed, Unsigned };
    WideFormatArg(PCWSTR text) : kind(Kind::Text), text(text) {}
    // Numbers are formatted as 32-bit values. Each integer type has its own
    // constructor so that LONG and ULONG (int or long, by platform) never
    // make a call ambiguous.
    WideFormatArg(int number) : kind(Kind::Signed), number(static_cast<LONG>(number)) {}
    WideFormatArg(long number) : kind(Kind::Signed), number(static_cast<LONG>(number)) {}
    WideFormatArg(unsigned int number) : kind(Kind::Unsigned), number(static_cast<LONG>(number)) {}
    WideFormatArg(unsigned long number) : kind(Kind::Unsigned), number(static_cast<LONG>(number)) {}

    Kind kind;
    union {
        PCWSTR text;
        LONG number;
    };
};

// Writes at most capacity characters, the terminating zero included, and
// always terminates when capacity is not 0. STATUS_SUCCESS; STATUS_BUFFER_OVERFLOW
// when the text was cut to fit; STATUS_INVALID_PARAMETER for capacity 0, an
// unknown conversion, a missing, surplus or mismatched argument, or a null
// string (the buffer then holds what was formatted before the fault).
NTSTATUS FormatWideArgs(PWCHAR buffer, ULONG capacity, PCWSTR format, const WideFormatArg* args, ULONG argCount);

template <typename... Args>
NTSTATUS FormatWide(PWCHAR buffer, ULONG capacity, PCWSTR format, Args... args)
{
    // One extra element keeps the array non-empty for a format without arguments.
    const WideFormatArg list[] = {WideFormatArg(args)..., WideFormatArg(0)};
    return FormatWideArgs(buffer, capacity, format, list, sizeof...(args));
}
