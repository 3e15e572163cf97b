// DbgPrintEx: the driver's trace lines, shown on standard error for the
// areas named in ZORV_TRACE ("link,usb", or "all"). A line's area is the
// word after "zorvport " at the start of its format.
#include "host/core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

bool AreaEnabled(const char* format)
{
    static const std::string enabled = [] {
        const char* value = std::getenv("ZORV_TRACE");
        return std::string(value != nullptr ? value : "");
    }();
    if (enabled.empty()) {
        return false;
    }
    if (enabled == "all") {
        return true;
    }
    constexpr const char kPrefix[] = "zorvport ";
    if (std::strncmp(format, kPrefix, sizeof(kPrefix) - 1) != 0) {
        return false;
    }
    const char* area = format + sizeof(kPrefix) - 1;
    const char* end = std::strchr(area, ':');
    if (end == nullptr) {
        return false;
    }
    const std::string name(area, end);
    size_t start = 0;
    while (start <= enabled.size()) {
        size_t comma = enabled.find(',', start);
        if (comma == std::string::npos) {
            comma = enabled.size();
        }
        if (enabled.compare(start, comma - start, name) == 0) {
            return true;
        }
        start = comma + 1;
    }
    return false;
}

}  // namespace

extern "C" ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    if (Format == nullptr || !AreaEnabled(Format)) {
        return STATUS_SUCCESS;
    }
    char line[512];
    va_list args;
    va_start(args, Format);
    std::vsnprintf(line, sizeof(line), Format, args);
    va_end(args);
    static std::mutex outputMutex;
    std::lock_guard guard(outputMutex);
    std::fprintf(stderr, "[%10.3f ms] %s", double(host::Now()) / 10000.0, line);
    return STATUS_SUCCESS;
}
