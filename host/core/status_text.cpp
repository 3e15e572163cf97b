#include "host/core/status_text.h"

#include "host/core/status_names.h"

#include <cstdio>

namespace host {

std::string StatusName(NTSTATUS status)
{
    // The first name wins where two share a value (STATUS_SUCCESS, STATUS_WAIT_0).
    for (const generated::StatusName& entry : generated::kStatusNames) {
        if (entry.status == static_cast<uint32_t>(status)) {
            return entry.name;
        }
    }
    return "";
}

std::string StatusText(NTSTATUS status)
{
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(status));
    const std::string name = StatusName(status);
    return name.empty() ? number : std::string(number) + " (" + name + ")";
}

}  // namespace host
