// The areas of the driver's trace lines that ZORV_TRACE may name ("link,usb",
// or "all"), as frame/trace.h gives them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host {

const std::vector<std::string>& TraceAreas();
// Whether every comma-separated name in setting is an area or "all"; on an
// unknown or empty one, *error says which and lists what is accepted.
bool CheckTraceSetting(std::string_view setting, std::string* error);

}  // namespace host
