// The link's parameters: the values read from the device's hardware key,
// their clamps, and the adjustment of both buffer sizes to the pipes'
// packet sizes. The arithmetic is pure; ReadLinkParameters does the
// registry work at PASSIVE_LEVEL.
#pragma once

#include "platform/wdk.h"

struct LinkParameters {
    ULONG readBufferSize = 1024;   // bytes per bulk-IN transfer
    ULONG writeBufferSize = 1024;  // staging capacity and the bulk-OUT maximum transfer size
    ULONG readBufferCount = 3;     // bulk-IN transfers kept in flight
    ULONG writeBufferCount = 3;    // transfer nodes of the OUT writer
    bool clearFeatureOnStart = true;
    bool alwaysRequestAnswer = false;
    ULONG txTerminationType = 0;  // TxTermination
};

constexpr ULONG kMaximumBufferSizeBytes = 128000;
constexpr ULONG kMaximumBufferCount = 10;
constexpr ULONG kHighestTxTermination = 3;

// The in-memory clamps of the raw registry numbers (all unsigned).
ULONG ClampBufferSize(ULONG bytes);
ULONG ClampWriteBufferSize(ULONG bytes);  // the clamp, then up to a multiple of 4
ULONG ClampBufferCount(ULONG count);
ULONG ClampTxTermination(ULONG rule);

// A whole multiple of the packet size, at least one packet; unchanged when
// the packet size is 0.
ULONG RoundToPacketSize(ULONG bytes, ULONG packetSize);
// The bulk-IN transfer size after the packet rounding: at most 12 bytes
// would leave no room for an answer after its header, so such a size is
// raised to the smallest multiple of the packet size above 12 (of 1 when the
// packet size is 0).
ULONG ReadTransferSize(ULONG bytes, ULONG packetSize);

// Reads every value from the hardware key of physicalDevice (a missing or
// mistyped value is written back with its default, present values are never
// rewritten) and applies the clamps. txTerminationType's default is the value
// *parameters already holds. Fails only when the key cannot be opened.
NTSTATUS ReadLinkParameters(PDEVICE_OBJECT physicalDevice, LinkParameters* parameters);
