// Pool tags: four characters in memory order, so a pool dump shows "gDrv"
// for PoolTag("gDrv") (the first character is the lowest byte).
#pragma once

#include "platform/wdk.h"

constexpr ULONG PoolTag(const char (&text)[5])
{
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) | static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

static_assert(PoolTag("gDrv") == 0x76724467, "first character is the lowest byte");
