// Tracing: one macro for the whole driver, used for transitions (a start, a
// stop, a state change), never for bytes. It goes out through the platform's
// debug print as "zorvport <area>: <text>"; the areas are "frame", "usb",
// "link" and "serial". The host shows the areas named in ZORV_TRACE
// (comma-separated, or "all").
#pragma once

#include "platform/wdk.h"

#define ZORV_TRACE(area, format, ...) \
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "zorvport " area ": " format "\n", ##__VA_ARGS__)
