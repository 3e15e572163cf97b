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
