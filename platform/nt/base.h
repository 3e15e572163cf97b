// Basic types of the kernel's programming interface: integer widths as the
// LLP64 model defines them (ULONG and LONG are 32 bits even on a 64-bit host),
// strings of 16-bit characters, status codes, intrusive lists.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
// Gives the declaration C linkage, so that C and C++ sources name the same unmangled symbol. The C
// branch below needs only a plain extern.
#define ZORV_EXTERN_C extern "C"
#define ZORV_EXTERN_C_BEGIN extern "C" {
#define ZORV_EXTERN_C_END }
#else
#define ZORV_EXTERN_C extern
#define ZORV_EXTERN_C_BEGIN
#define ZORV_EXTERN_C_END
#endif

#define NTAPI
#define NTKERNELAPI ZORV_EXTERN_C
#define FORCEINLINE inline __attribute__((always_inline))
#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(p) ((void)(p))

typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef short SHORT;
typedef unsigned short USHORT;
typedef USHORT* PUSHORT;
// A fixed-width type, because the compiler's own long is 64 bits on an LP64 host and would change
// every structure that holds a LONG.
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef int32_t INT;
typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG ACCESS_MASK;
typedef ULONG LOGICAL;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;

// WCHAR is 16 bits on the platform; char16_t keeps u"" literals typed as WCHAR.
typedef char16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;

#define TRUE 1
#define FALSE 0

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
// Tests the sign bit. The cast matters: 0xC0000001 held in a ULONG would be positive, but as an
// NTSTATUS it is negative and fails. 0x00000103 (pending) counts as success.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

// Two views of the same eight bytes, low half first, which fits a little-endian host. A QuadPart
// of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
#ifdef __cplusplus
#define REFGUID const GUID&
// Comparing raw bytes is exact because a GUID has no padding: 4 + 2 + 2 + 8 = 16 bytes.
inline int IsEqualGUID(REFGUID a, REFGUID b)
{
    const UCHAR* x = reinterpret_cast<const UCHAR*>(&a);
    const UCHAR* y = reinterpret_cast<const UCHAR*>(&b);
    for (unsigned i = 0; i < sizeof(GUID); i++) {
        if (x[i] != y[i]) {
            return 0;
        }
    }
    return 1;
}
#endif

// Both sizes count bytes, so two characters give a Length of 4. Code must go by Length, since
// Buffer need not end in a terminator.
typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address)-offsetof(type, field)))
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)

FORCEINLINE VOID InitializeListHead(PLIST_ENTRY head)
{
    head->Flink = head->Blink = head;
}

FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* head)
{
    return (BOOLEAN)(head->Flink == head);
}

// Needs no list head. Returns TRUE when the list is now empty, as both neighbours are then the
// head. The entry keeps its old links, so removing it twice would write through stale neighbours.
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY entry)
{
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return (BOOLEAN)(next == prev);
}

// Test IsListEmpty first: on an empty list this returns the head itself, which CONTAINING_RECORD
// would turn into a bogus record.
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Flink;
    PLIST_ENTRY next = entry->Flink;
    head->Flink = next;
    next->Blink = head;
    return entry;
}

FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY head)
{
    PLIST_ENTRY entry = head->Blink;
    PLIST_ENTRY prev = entry->Blink;
    head->Blink = prev;
    prev->Flink = head;
    return entry;
}

// With RemoveHeadList this makes a first-in, first-out queue. The caller must hold whatever lock
// guards the list, as the four link writes are not atomic together.
FORCEINLINE VOID InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    PLIST_ENTRY prev = head->Blink;
    entry->Flink = head;
    entry->Blink = prev;
    prev->Flink = entry;
    head->Blink = entry;
}

FORCEINLINE VOID InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    PLIST_ENTRY next = head->Flink;
    entry->Flink = next;
    entry->Blink = head;
    next->Blink = entry;
    head->Flink = entry;
}

// Interlocked operations: full barriers, as on the platform.
FORCEINLINE LONG InterlockedIncrement(LONG volatile* p)
{
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedDecrement(LONG volatile* p)
{
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchange(LONG volatile* p, LONG v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile* p, LONG v)
{
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedOr(LONG volatile* p, LONG v)
{
    return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAnd(LONG volatile* p, LONG v)
{
    return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// Plain loads and stores with the ordering named, as the platform's ReadAcquire/WriteRelease.
FORCEINLINE LONG ReadAcquire(LONG const volatile* p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
FORCEINLINE LONG ReadNoFence(LONG const volatile* p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteRelease(LONG volatile* p, LONG v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
FORCEINLINE VOID WriteNoFence(LONG volatile* p, LONG v)
{
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}
FORCEINLINE PVOID ReadPointerAcquire(PVOID const volatile* p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WritePointerRelease(PVOID volatile* p, PVOID v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
FORCEINLINE VOID KeMemoryBarrier(void)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

#define RtlCopyMemory(d, s, n) __builtin_memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) __builtin_memmove((d), (s), (n))
#define RtlFillMemory(d, n, f) __builtin_memset((d), (f), (n))
#define RtlZeroMemory(d, n) __builtin_memset((d), 0, (n))
#define RtlEqualMemory(a, b, n) (__builtin_memcmp((a), (b), (n)) == 0)
