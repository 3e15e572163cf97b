// Entries in the system event log: one fixed English line per entry.
#pragma once

#include "platform/wdk.h"

// The driver's message table: each identifier's text is the insertion string
// itself followed by a line break.
constexpr NTSTATUS kEventLogInformational = static_cast<NTSTATUS>(0x60070001);
constexpr NTSTATUS kEventLogWarning = static_cast<NTSTATUS>(0xA0070002);
constexpr NTSTATUS kEventLogError = static_cast<NTSTATUS>(0xE0070003);

// The longest text an entry carries: 40 header bytes, 99 characters and the
// terminator stay within the kernel's 240-byte limit for an entry.
constexpr ULONG kEventLogTextMaxChars = 99;

// Writes an error entry naming the driver or device object, with text (cut to
// kEventLogTextMaxChars) as its one insertion string and finalStatus as the
// status that made the operation fail. A null object, or no memory for the
// entry, means no entry. Callable up to DISPATCH_LEVEL.
void WriteEventLogEntry(PVOID ioObject, PCWSTR text, NTSTATUS finalStatus);
