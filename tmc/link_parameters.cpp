/*
 * Turns registry numbers into usable link parameters in two stages. ReadLinkParameters fetches and
 * clamps them before the pipes are known; the link's start then fits both buffer sizes to the
 * packet sizes with RoundToPacketSize and ReadTransferSize.
 */
#include "tmc/link_parameters.h"

#include "frame/registry_params.h"
#include "tmc/tmc_messages.h"

namespace {

constexpr ULONG kWriteSizeGranuleBytes = 4;

ULONG ReadNumber(HANDLE key, PCWSTR name, ULONG defaultValue)
{
    ULONG value = defaultValue;
    // A failed write-back of the default still leaves the default in value.
    (void)ReadDwordValue(key, name, &value, defaultValue);
    return value;
}

}  // namespace

ULONG ClampBufferSize(ULONG bytes)
{
    return bytes > kMaximumBufferSizeBytes ? kMaximumBufferSizeBytes : bytes;
}

ULONG ClampWriteBufferSize(ULONG bytes)
{
    const ULONG clamped = ClampBufferSize(bytes);
    // Clamping first keeps the addition from overflowing, and since 128000 is a multiple of 4 the
    // result never exceeds the maximum. 1021 becomes 1024; 0 stays 0.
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
    // The division rounds down: 1000 bytes with 64-byte packets give 15 packets, or 960 bytes.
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
    // With 8-byte packets a request for 10 bytes rounds to 8, which cannot hold the 12-byte
    // header; 12 / 8 + 1 = 2 packets give 16.
    return (TmcHeaderSize / granule + 1) * granule;
}

NTSTATUS ReadLinkParameters(PDEVICE_OBJECT physicalDevice, LinkParameters* parameters)
{
    HANDLE key = nullptr;
    const NTSTATUS status = OpenDeviceKey(&key, physicalDevice, KEY_ALL_ACCESS);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Fresh defaults are needed because a previous start has left packet-rounded sizes in
    // *parameters, which would otherwise be written to the registry as defaults.
    const LinkParameters defaults;
    LinkParameters& p = *parameters;
    p.readBufferSize = ClampBufferSize(ReadNumber(key, WIDE("ReadBufferSize"), defaults.readBufferSize));
    p.writeBufferSize = ClampWriteBufferSize(ReadNumber(key, WIDE("WriteBufferSize"), defaults.writeBufferSize));
    p.readBufferCount = ClampBufferCount(ReadNumber(key, WIDE("ReadBufferCount"), defaults.readBufferCount));
    p.writeBufferCount = ClampBufferCount(ReadNumber(key, WIDE("WriteBufferCount"), defaults.writeBufferCount));
    p.clearFeatureOnStart = ReadNumber(key, WIDE("ClearFeatureOnStart"), 1) != 0;
    p.alwaysRequestAnswer = ReadNumber(key, WIDE("AlwaysRequestAnswer"), 0) != 0;
    p.txTerminationType = ClampTxTermination(ReadNumber(key, WIDE("TxTerminationType"), p.txTerminationType));
    ZwClose(key);
    return STATUS_SUCCESS;
}
