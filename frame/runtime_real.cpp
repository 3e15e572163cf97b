// Runtime support that the compiler's output needs in the real kernel image,
// where no C++ runtime library is linked. The host build has its own runtime,
// so this file compiles to nothing there.
#if defined(ZORV_REAL_KERNEL)
#include "platform/wdk.h"

// The slot of a pure virtual operation in a vtable. Reaching it means an
// object was used while being constructed or after being destroyed: stop the
// system where it happened rather than run on with a broken object.
extern "C" void __cxa_pure_virtual()
{
    KeBugCheckEx(KMODE_EXCEPTION_NOT_HANDLED, (ULONG_PTR)STATUS_NOT_IMPLEMENTED, (ULONG_PTR)__builtin_return_address(0),
                 0, 0);
}
#endif
