// The end-of-command rules of transmit staging. Pure logic.
//
//   rule 0: the byte just staged is LF
//   rule 1: the byte just staged is CR
//   rule 2: LF after CR (at least 2 bytes staged)
//   rule 3: CR after LF (at least 2 bytes staged)
// A full staging buffer ends the command whatever its last byte. The
// terminator stays part of the command.
#pragma once

#include "platform/wdk.h"

enum TxTermination : ULONG {
    TxTerminationLf = 0,
    TxTerminationCr = 1,
    TxTerminationCrLf = 2,
    TxTerminationLfCr = 3,
};

// staged holds count bytes (count >= 1); first is the index of the byte just
// committed. Whether the command is complete.
bool CommandComplete(ULONG rule, const UCHAR* staged, ULONG first, ULONG count, ULONG capacity);

// A command with '?' anywhere in it is a query and gets an answer request.
bool HoldsQuery(const UCHAR* text, ULONG count);
