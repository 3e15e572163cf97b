// A status as people read it in reports: its hexadecimal value beside the
// name the platform declares for it.
#pragma once

#include "platform/wdk.h"

#include <string>

namespace host {

// "STATUS_SUCCESS"; empty for a status platform/nt/status.h does not declare.
std::string StatusName(NTSTATUS status);
// "0xC0000001 (STATUS_UNSUCCESSFUL)", or only the number for an unnamed one.
std::string StatusText(NTSTATUS status);

}  // namespace host
