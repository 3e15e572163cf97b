// DbgPrintEx: the driver's trace lines, shown on standard error for the
// areas named in ZORV_TRACE ("link,usb", or "all"). A line's area is the
// word after "zorvport " at the start of its format. A setting that names an
// unknown area is reported once, on the first line printed, and shows
// nothing; tools check it first (CheckTraceSetting) and refuse to start.
#include "host/core/core.h"
#include "host/core/trace_areas.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace host {

namespace {

constexpr std::string_view kAll = "all";

std::vector<std::string_view> Names(std::string_view setting)
{
    std::vector<std::string_view> names;
    size_t start = 0;
    while (start <= setting.size()) {
        size_t comma = setting.find(',', start);
        if (comma == std::string_view::npos) {
            comma = setting.size();
        }
        names.push_back(setting.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

std::string Accepted()
{
    std::string list;
    for (const std::string& area : TraceAreas()) {
        list += area + ", ";
    }
    return list + std::string(kAll);
}

struct TraceSetting {
    std::string value;
    bool valid = true;
    std::string error;
};

const TraceSetting& Setting()
{
    static const TraceSetting setting = [] {
        TraceSetting s;
        const char* value = std::getenv("ZORV_TRACE");
        s.value = value != nullptr ? value : "";
        s.valid = s.value.empty() || CheckTraceSetting(s.value, &s.error);
        return s;
    }();
    return setting;
}

bool AreaEnabled(const char* format)
{
    const TraceSetting& setting = Setting();
    if (setting.value.empty() || !setting.valid) {
        return false;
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
    const std::string_view name(area, end - area);
    for (std::string_view enabled : Names(setting.value)) {
        if (enabled == kAll || enabled == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

const std::vector<std::string>& TraceAreas()
{
    static const std::vector<std::string> areas = {"frame", "usb", "link", "serial"};
    return areas;
}

bool CheckTraceSetting(std::string_view setting, std::string* error)
{
    for (std::string_view name : Names(setting)) {
        bool known = name == kAll;
        for (const std::string& area : TraceAreas()) {
            known = known || name == area;
        }
        if (!known) {
            *error =
                name.empty()
                    ? "ZORV_TRACE=\"" + std::string(setting) + "\" has an empty area name (areas: " + Accepted() + ")"
                    : "ZORV_TRACE names an unknown area \"" + std::string(name) + "\" (areas: " + Accepted() + ")";
            return false;
        }
    }
    return true;
}

}  // namespace host

extern "C" ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    static std::once_flag reported;
    if (!host::Setting().valid) {
        std::call_once(reported,
                       [] { std::fprintf(stderr, "%s: nothing is traced\n", host::Setting().error.c_str()); });
    }
    if (Format == nullptr || !host::AreaEnabled(Format)) {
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
