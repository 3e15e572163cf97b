// Broken kernel rules. A violation prints what a kernel debugger would show:
// the rule, the caller's symbol, the details, the seed that repeats the run
// and every host thread with what it waits on; then the process stops. In
// capture mode CheckOrCapture records the violation and lets its caller go on.
#include "host/sched/sched.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace host {
namespace {

struct CaptureState {
    std::atomic<bool> capturing{false};
    std::mutex mutex;
    std::vector<ViolationRecord> records;
};

CaptureState& Capture()
{
    static auto* state = new CaptureState;
    return *state;
}

thread_local bool tReporting = false;

std::string Format(const char* format, va_list args)
{
    char text[2048];
    vsnprintf(text, sizeof text, format, args);
    return text;
}

[[noreturn]] void Report(const char* rule, const void* caller, const std::string& details)
{
    if (tReporting) {
        fprintf(stderr, "\n*** kernel rule broken while reporting another: %s\n", rule);
        std::abort();
    }
    tReporting = true;
    std::string text = "\n*** kernel rule broken: ";
    text += rule;
    text += "\n    caller: " + SymbolName(caller);
    text += "\n    " + details;
    char seed[96];
    snprintf(seed, sizeof seed, "\n    seed: %" PRIu64 " (repeat with ZORV_SEED=%" PRIu64 ")\n", Seed(), Seed());
    text += seed;
    text += "    host threads:\n" + DescribeThreads();
    fputs(text.c_str(), stderr);
    fflush(stderr);
    std::abort();
}

}  // namespace

void Violation(const char* rule, const void* caller, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string details = Format(format, args);
    va_end(args);
    Report(rule, caller, details);
}

bool CheckOrCapture(const char* rule, const void* caller, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string details = Format(format, args);
    va_end(args);
    auto& capture = Capture();
    if (!capture.capturing) {
        Report(rule, caller, details);
    }
    std::lock_guard<std::mutex> guard(capture.mutex);
    capture.records.push_back({rule, SymbolName(caller), details});
    return false;
}

void SetCaptureViolations(bool capture)
{
    Capture().capturing = capture;
}

std::vector<ViolationRecord> TakeCapturedViolations()
{
    auto& capture = Capture();
    std::lock_guard<std::mutex> guard(capture.mutex);
    return std::move(capture.records);
}

std::string SymbolName(const void* address)
{
    if (address == nullptr) {
        return "(unknown caller)";
    }
    char text[256];
    Dl_info info;
    ElfW(Sym)* symbol = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0) {
        snprintf(text, sizeof text, "%p", address);
        return text;
    }
    const auto offset = static_cast<const char*>(address) - static_cast<const char*>(info.dli_saddr);
    // dladdr names the nearest exported symbol below the address; a routine
    // with internal linkage is not exported, so a symbol whose extent does
    // not cover the address is someone else's. Such a routine is named by
    // its module and offset, which addr2line -f -e <module> resolves.
    const bool covers = info.dli_sname != nullptr && info.dli_saddr != nullptr && symbol != nullptr &&
                        (offset == 0 || static_cast<ElfW(Xword)>(offset) < symbol->st_size);
    if (!covers) {
        const char* module = info.dli_fname != nullptr ? strrchr(info.dli_fname, '/') : nullptr;
        module = module != nullptr ? module + 1 : (info.dli_fname != nullptr ? info.dli_fname : "?");
        snprintf(text, sizeof text, "%s+0x%tx", module,
                 static_cast<const char*>(address) - static_cast<const char*>(info.dli_fbase));
        return text;
    }
    int status = -1;
    std::unique_ptr<char, decltype(&free)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                     &free);
    std::string name = status == 0 ? demangled.get() : info.dli_sname;
    if (offset != 0) {
        snprintf(text, sizeof text, "+0x%tx", offset);
        name += text;
    }
    return name;
}

}  // namespace host
