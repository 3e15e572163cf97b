#include "frame/wide_format.h"

namespace {

// Appends to the buffer until one character short of its capacity, keeping
// it terminated; remembers that something did not fit.
class WideWriter {
public:
    WideWriter(PWCHAR buffer, ULONG capacity) : mBuffer(buffer), mCapacity(capacity) { mBuffer[0] = 0; }

    void Put(WCHAR c)
    {
        // One place stays reserved for the terminator: with capacity 4, three characters are
        // stored and the fourth sets mTruncated.
        if (mLength + 1 >= mCapacity) {
            mTruncated = true;
            return;
        }
        mBuffer[mLength++] = c;
        mBuffer[mLength] = 0;
    }

    void PutText(PCWSTR text)
    {
        for (; *text != 0 && !mTruncated; text++) {
            Put(*text);
        }
    }

    void PutUnsigned(ULONG value)
    {
        WCHAR digits[10];
        ULONG count = 0;
        // Digits come out lowest first and are replayed backwards: 47 is stored as 7, 4. Ten
        // places hold the largest value, 4294967295, and the do loop gives 0 its one digit.
        do {
            digits[count++] = static_cast<WCHAR>(WIDE('0') + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) {
            Put(digits[--count]);
        }
    }

    void PutSigned(LONG value)
    {
        // Negated as unsigned, so the most negative value has its magnitude too.
        ULONG magnitude = static_cast<ULONG>(value);
        if (value < 0) {
            Put(WIDE('-'));
            magnitude = 0U - magnitude;
        }
        PutUnsigned(magnitude);
    }

    bool Truncated() const { return mTruncated; }

private:
    PWCHAR mBuffer;
    ULONG mCapacity;
    ULONG mLength = 0;
    bool mTruncated = false;
};

// Signedness is not compared: %d and %u take either number kind, so an unsigned 4294967295 under
// %d prints -1.
bool IsNumber(const WideFormatArg& arg)
{
    return arg.kind != WideFormatArg::Kind::Text;
}

// One conversion; false when it does not match its argument.
bool Convert(WideWriter& out, WCHAR conversion, const WideFormatArg& arg)
{
    switch (conversion) {
    case WIDE('s'):
        if (arg.kind != WideFormatArg::Kind::Text || arg.text == nullptr) {
            return false;
        }
        out.PutText(arg.text);
        return true;
    case WIDE('d'):
        if (!IsNumber(arg)) {
            return false;
        }
        out.PutSigned(arg.number);
        return true;
    case WIDE('u'):
        if (!IsNumber(arg)) {
            return false;
        }
        out.PutUnsigned(static_cast<ULONG>(arg.number));
        return true;
    default: return false;
    }
}

}  // namespace

NTSTATUS FormatWideArgs(PWCHAR buffer, ULONG capacity, PCWSTR format, const WideFormatArg* args, ULONG argCount)
{
    if (buffer == nullptr || capacity == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    WideWriter out(buffer, capacity);
    ULONG used = 0;
    for (PCWSTR p = format; *p != 0; p++) {
        if (*p != WIDE('%')) {
            out.Put(*p);
            continue;
        }
        // For a format ending in a lone % this lands on the terminator. The check below then
        // returns, before the loop can step past the end.
        p++;
        if (*p == WIDE('%')) {
            out.Put(WIDE('%'));
            continue;
        }
        if (used == argCount || !Convert(out, *p, args[used])) {
            return STATUS_INVALID_PARAMETER;
        }
        used++;
    }
    if (used != argCount) {
        return STATUS_INVALID_PARAMETER;
    }
    return out.Truncated() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
