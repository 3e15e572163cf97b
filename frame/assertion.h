// A rule of the driver's own state that must never be broken (a transition
// its table does not allow): the system stops where it happened, as an
// unhandled assertion would, instead of running on with state it cannot
// trust. The host reports the stop as a broken kernel rule.
#pragma once

#include "platform/wdk.h"

// KMODE_EXCEPTION_NOT_HANDLED, with the assertion's exception code first.
constexpr ULONG kAssertionBugCheck = 0x1E;

[[noreturn]] inline void AssertionFailed(ULONG line, ULONG_PTR detail)
{
    KeBugCheckEx(kAssertionBugCheck, static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_ASSERTION_FAILURE)),
                 reinterpret_cast<ULONG_PTR>(__builtin_return_address(0)), line, detail);
}

// detail: a value that tells which rule (an event, a state).
#define ZORV_ASSERT(condition, detail) \
    ((condition) ? (void)0 : AssertionFailed(__LINE__, static_cast<ULONG_PTR>(detail)))
