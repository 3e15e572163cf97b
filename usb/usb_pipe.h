// The pipe record every pipe stream embeds: where the pipe's requests go
// and the pipe's information as the bus driver selected it. BindPipe
// (usb_configuration.h) fills it; the owning stream clears it.
#pragma once

#include "frame/lower_device_link.h"
#include "frame/pool_object.h"
#include "platform/wdk.h"

class UsbPipe : public PoolObject {
public:
    UsbPipe();
    ~UsbPipe() override;

    void Bind(const USBD_PIPE_INFORMATION& information, LowerDeviceLink* link);
    void Forget();
    bool IsBound() const { return lowerDeviceLink != nullptr; }

    LowerDeviceLink* lowerDeviceLink;  // none until bound
    USBD_PIPE_INFORMATION pipeInformation;
};

// Clear a halt (URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) and cancel
// every outstanding transfer (URB_FUNCTION_ABORT_PIPE). A pipe never bound
// gives STATUS_INTERNAL_ERROR without any request. PASSIVE_LEVEL.
NTSTATUS ResetPipe(UsbPipe* pipe);
NTSTATUS AbortPipe(UsbPipe* pipe);

// The one builder of a bulk or interrupt transfer on the pipe, in either
// direction (USBD_TRANSFER_DIRECTION_IN in transferFlags, or 0 for OUT),
// into zero-filled storage: buffer or mdl names the data, the other is null.
// Up to DISPATCH_LEVEL.
void BuildPipeTransfer(URB* urb, const UsbPipe* pipe, ULONG transferFlags, PVOID buffer, PMDL mdl, ULONG length);

// One synchronous transfer on the pipe (at most kUsbRequestLimitMs), outside
// any stream's own transfer machinery. *moved receives the bytes moved on
// STATUS_SUCCESS; *urbStatus, when given, the URB's own status, which tells
// a halted endpoint (PipeHalted) from other failures. A pipe never bound
// gives STATUS_INTERNAL_ERROR without any request. PASSIVE_LEVEL.
NTSTATUS TransferSync(UsbPipe* pipe, ULONG transferFlags, PVOID buffer, ULONG length, PULONG moved,
                      USBD_STATUS* urbStatus);

// The endpoint answered with a STALL, or is still halted from one: only a
// ResetPipe lets a transfer through again.
constexpr bool PipeHalted(USBD_STATUS status)
{
    return status == USBD_STATUS_STALL_PID || status == USBD_STATUS_ENDPOINT_HALTED;
}
