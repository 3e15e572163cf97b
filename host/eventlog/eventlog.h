// The event log core's internal interface: the kept entries, and the name an
// entry's object goes by.
#pragma once

#include "host/reg/host_reg.h"

namespace host::eventlog {

std::vector<EventLogEntry> Entries();
void Clear();
// A driver object's name, or a device object's name (empty when unnamed).
std::u16string ObjectName(PVOID ioObject, EventLogSource source);

}  // namespace host::eventlog
