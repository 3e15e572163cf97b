// The platform for the real kernel: the toolchain's kernel headers, and the
// few names of the platform that these headers lack, written here in the
// platform's form. Only the cross build (ZORV_REAL_KERNEL) includes this file.
#pragma once

// The toolchain's wdm.h defines these two itself; without the guards its
// intrinsics header defines them first and g++ rejects the second definition.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

#include <ntddk.h>
#include <usb.h>
// The toolchain's usbdlib.h has no C linkage guard of its own; usbd.sys
// exports its functions with C names.
extern "C" {
#include <usbdlib.h>
}
#include <usbioctl.h>
// The platform's serial header declares its interface classes with
// DEFINE_GUID; with INITGUID they are defined here as well, once per image
// (selectany), since the toolchain has no library that holds them.
#include <initguid.h>
#include <ntddser.h>

// ---------------------------------------------------------------- base types
// The platform's basic Windows types; the kernel headers of the toolchain
// leave them to the user-mode headers.
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned long DWORD;
typedef unsigned int UINT;
typedef const void* PCVOID;

// ---------------------------------------------------------------- ordered loads and stores
// On x64 an aligned load already has acquire and a store release semantics;
// the builtins keep the compiler from moving other accesses across them.
FORCEINLINE LONG ReadAcquire(LONG const volatile* Source)
{
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE LONG ReadNoFence(LONG const volatile* Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteRelease(LONG volatile* Destination, LONG Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
FORCEINLINE VOID WriteNoFence(LONG volatile* Destination, LONG Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE PVOID ReadPointerAcquire(PVOID const volatile* Source)
{
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WritePointerRelease(PVOID volatile* Destination, PVOID Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
#ifndef KeMemoryBarrier
FORCEINLINE VOID KeMemoryBarrier(VOID)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
#endif

// ---------------------------------------------------------------- memory descriptor lists
#ifndef MdlMappingNoExecute
#define MdlMappingNoExecute 0x40000000
#endif

// The platform takes the priority as a ULONG, a page priority with MdlMapping*
// flags or'ed in; the toolchain's macro passes it on as MM_PAGE_PRIORITY, which
// C++ does not convert from an integer.
#undef MmGetSystemAddressForMdlSafe
FORCEINLINE PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
        return Mdl->MappedSystemVa;
    }
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE, (MM_PAGE_PRIORITY)Priority);
}

// ---------------------------------------------------------------- registry
#ifndef RTL_QUERY_REGISTRY_TYPECHECK
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#endif

// The routine's own type, of which PRTL_QUERY_REGISTRY_ROUTINE is the pointer.
typedef NTSTATUS NTAPI RTL_QUERY_REGISTRY_ROUTINE(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                                  PVOID Context, PVOID EntryContext);

// ---------------------------------------------------------------- waits
// Exported by the kernel; the toolchain declares it only in its file-system header.
extern "C" NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);

// ---------------------------------------------------------------- USB
// The toolchain keeps this one in its obsolete user-mode USB header only.
#ifndef USBD_HALTED
#define USBD_HALTED(Status) ((ULONG)(Status) >> 30 == 3)
#endif

// ---------------------------------------------------------------- serial
#ifndef IOCTL_SERIAL_GET_COMMCONFIG
#define IOCTL_SERIAL_GET_COMMCONFIG CTL_CODE(FILE_DEVICE_SERIAL_PORT, 33, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_COMMCONFIG CTL_CODE(FILE_DEVICE_SERIAL_PORT, 34, METHOD_BUFFERED, FILE_ANY_ACCESS)
#endif

// Modem and line status register bits, as IOCTL_SERIAL_LSRMST_INSERT puts
// them into the receive stream.
#ifndef SERIAL_MSR_DCTS
#define SERIAL_MSR_DCTS 0x01
#define SERIAL_MSR_DDSR 0x02
#define SERIAL_MSR_TERI 0x04
#define SERIAL_MSR_DDCD 0x08
#define SERIAL_MSR_CTS 0x10
#define SERIAL_MSR_DSR 0x20
#define SERIAL_MSR_RI 0x40
#define SERIAL_MSR_DCD 0x80
#endif
#ifndef SERIAL_LSR_DR
#define SERIAL_LSR_DR 0x01
#define SERIAL_LSR_OE 0x02
#define SERIAL_LSR_PE 0x04
#define SERIAL_LSR_FE 0x08
#define SERIAL_LSR_BI 0x10
#define SERIAL_LSR_THRE 0x20
#define SERIAL_LSR_TEMT 0x40
#define SERIAL_LSR_FIFOERR 0x80
#endif
