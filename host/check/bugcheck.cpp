// KeBugCheckEx: where a real kernel stops the system, the host reports the
// broken rule with the caller and the four parameters, and stops the process.
#include "host/core/core.h"

#include "platform/wdk.h"

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                  ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4)
{
    host::Violation("KeBugCheckEx", __builtin_return_address(0), "bug check 0x%08x (0x%llx, 0x%llx, 0x%llx, 0x%llx)",
                    static_cast<unsigned>(BugCheckCode), static_cast<unsigned long long>(BugCheckParameter1),
                    static_cast<unsigned long long>(BugCheckParameter2),
                    static_cast<unsigned long long>(BugCheckParameter3),
                    static_cast<unsigned long long>(BugCheckParameter4));
}
