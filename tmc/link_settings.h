// What the link makes of its hardware-key numbers: the clamps, and the
// adjustment of both buffer sizes to the pipes' packet sizes. Pure
// arithmetic, no kernel call: the link's one header offered outside the
// driver, so that the tools can tell a user the value the driver will use.
#pragma once

#include "platform/wdk.h"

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
