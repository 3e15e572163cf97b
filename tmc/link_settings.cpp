#include "tmc/link_settings.h"

#include "tmc/tmc_messages.h"

namespace {

constexpr ULONG kWriteSizeGranuleBytes = 4;

}  // namespace

ULONG ClampBufferSize(ULONG bytes)
{
    return bytes > kMaximumBufferSizeBytes ? kMaximumBufferSizeBytes : bytes;
}

ULONG ClampWriteBufferSize(ULONG bytes)
{
    const ULONG clamped = ClampBufferSize(bytes);
    return (clamped + kWriteSizeGranuleBytes - 1) & ~(kWriteSizeGranuleBytes - 1);
}

ULONG ClampBufferCount(ULONG count)
{
    if (count == 0) {
        return 1;
    }
    return count > kMaximumBufferCount ? kMaximumBufferCount : count;
}

ULONG ClampTxTermination(ULONG rule)
{
    return rule > kHighestTxTermination ? kHighestTxTermination : rule;
}

ULONG RoundToPacketSize(ULONG bytes, ULONG packetSize)
{
    if (packetSize == 0) {
        return bytes;
    }
    ULONG packets = bytes / packetSize;
    if (packets == 0) {
        packets = 1;
    }
    return packets * packetSize;
}

ULONG ReadTransferSize(ULONG bytes, ULONG packetSize)
{
    const ULONG rounded = RoundToPacketSize(bytes, packetSize);
    if (rounded > TmcHeaderSize) {
        return rounded;
    }
    const ULONG granule = packetSize == 0 ? 1 : packetSize;
    return (TmcHeaderSize / granule + 1) * granule;
}
