// Pool tags of the USB access layer, four characters in memory order.
#pragma once

#include "frame/pool_tag.h"

constexpr ULONG kUsbConfigurationTag = PoolTag("UsbC");  // descriptor set, interface list, records
constexpr ULONG kTransferNodesTag = PoolTag("UB01");     // a pool's node array
constexpr ULONG kTransferDataTag = PoolTag("UB02");      // a pool's data area and request blocks
