// RtlGetVersion's answer: a host setting, 10.0 by default.
#include "host/sched/sched.h"

#include <atomic>
#include <cstring>

namespace host {
namespace {

std::atomic<ULONG> gMajor{10};
std::atomic<ULONG> gMinor{0};

ULONG BuildNumber(ULONG major, ULONG minor)
{
    if (major == 6 && minor == 1) {
        return 7601;
    }
    if (major == 6 && minor == 2) {
        return 9200;
    }
    if (major == 6 && minor == 3) {
        return 9600;
    }
    return 19045;
}

}  // namespace

void SetOsVersion(ULONG major, ULONG minor)
{
    gMajor = major;
    gMinor = minor;
}

bool OsVersionAtLeast(ULONG major, ULONG minor)
{
    return gMajor > major || (gMajor == major && gMinor >= minor);
}

}  // namespace host

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation)
{
    constexpr ULONG kPlatformNt = 2;
    if (lpVersionInformation->dwOSVersionInfoSize < sizeof(RTL_OSVERSIONINFOW)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG size = lpVersionInformation->dwOSVersionInfoSize;
    std::memset(lpVersionInformation, 0, sizeof(RTL_OSVERSIONINFOW));
    lpVersionInformation->dwOSVersionInfoSize = size;
    lpVersionInformation->dwMajorVersion = host::gMajor;
    lpVersionInformation->dwMinorVersion = host::gMinor;
    lpVersionInformation->dwBuildNumber = host::BuildNumber(host::gMajor, host::gMinor);
    lpVersionInformation->dwPlatformId = kPlatformNt;
    return STATUS_SUCCESS;
}
