// A WDM function driver written the way the platform asks, for the rules
// the host judges in stacks the PnP manager builds: a remove lock per device
// object, PnP requests it does not handle passed down untouched, power
// requests passed down after PoStartNextPowerIrp, system control forwarded
// unless addressed to it (it is a WMI provider), and removal that releases
// the remove lock and waits before it detaches and deletes. Each device also
// has a named side device object of its own, outside the stack, with its own
// remove lock, deleted during removal without waiting on that lock.
//
// One fault at a time can be switched on; the routine that commits it is
// named in the host's report (the routines have external linkage for that).
#pragma once

#include "host/core/host.h"

namespace wdmdriver {

enum class Fault {
    None,
    StatusOnUnhandledPnp,    // sets STATUS_SUCCESS on every PnP request before passing it down
    PowerCompletedHere,      // completes power requests itself with STATUS_SUCCESS
    NoStartNextPowerIrp,     // passes power down without PoStartNextPowerIrp
    SystemControlCompleted,  // completes every system control request itself
    DetachBeforeRemoveLock,  // removal: detaches, then releases the remove lock and waits
    RemoveLockNotWaited,     // removal: releases the remove lock without waiting, detaches, deletes
};

constexpr char16_t kServiceName[] = u"wdmfunc";
constexpr char16_t kHardwareId[] = u"USB\\VID_1234&PID_9ABC";

struct Extension {
    IO_REMOVE_LOCK removeLock;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT side = nullptr;  // the named device outside the stack
};

void SetFault(Fault fault);
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// The routines, named in the reports.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS RemoveDevice(PDEVICE_OBJECT device, PIRP irp);

}  // namespace wdmdriver
