#include "tmc/tx_termination.h"

namespace {

constexpr UCHAR kLf = 0x0A;
constexpr UCHAR kCr = 0x0D;
constexpr UCHAR kQuery = '?';

bool PairEnds(const UCHAR* staged, ULONG first, ULONG count, UCHAR before, UCHAR last)
{
    // The test for first > 0 must come before staged[first - 1], which would otherwise read before
    // the buffer.
    return count > 1 && first > 0 && staged[first] == last && staged[first - 1] == before;
}

}  // namespace

bool CommandComplete(ULONG rule, const UCHAR* staged, ULONG first, ULONG count, ULONG capacity)
{
    bool ends = false;
    switch (rule) {
    case TxTerminationLf: ends = staged[first] == kLf; break;
    case TxTerminationCr: ends = staged[first] == kCr; break;
    case TxTerminationCrLf: ends = PairEnds(staged, first, count, kCr, kLf); break;
    case TxTerminationLfCr: ends = PairEnds(staged, first, count, kLf, kCr); break;
    default: break;
    }
    return ends || count >= capacity;
}

bool HoldsQuery(const UCHAR* text, ULONG count)
{
    for (ULONG i = 0; i < count; i++) {
        if (text[i] == kQuery) {
            return true;
        }
    }
    return false;
}
