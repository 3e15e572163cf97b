#include "usb/usb_pipe.h"

#include "usb/submit_urb_sync.h"

UsbPipe::UsbPipe() : lowerDeviceLink(nullptr)
{
    RtlZeroMemory(&pipeInformation, sizeof(pipeInformation));
}

UsbPipe::~UsbPipe()
{
    Forget();
}

void UsbPipe::Bind(const USBD_PIPE_INFORMATION& information, LowerDeviceLink* link)
{
    pipeInformation = information;
    lowerDeviceLink = link;
}

void UsbPipe::Forget()
{
    lowerDeviceLink = nullptr;
    RtlZeroMemory(&pipeInformation, sizeof(pipeInformation));
}

namespace {

NTSTATUS SubmitPipeRequest(UsbPipe* pipe, USHORT urbFunction)
{
    if (!pipe->IsBound()) {
        return STATUS_INTERNAL_ERROR;
    }
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    urb.UrbPipeRequest.Hdr.Length = sizeof(urb.UrbPipeRequest);
    urb.UrbPipeRequest.Hdr.Function = urbFunction;
    urb.UrbPipeRequest.PipeHandle = pipe->pipeInformation.PipeHandle;
    return SubmitUrbSync(pipe->lowerDeviceLink, &urb);
}

}  // namespace

NTSTATUS ResetPipe(UsbPipe* pipe)
{
    return SubmitPipeRequest(pipe, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
}

NTSTATUS AbortPipe(UsbPipe* pipe)
{
    return SubmitPipeRequest(pipe, URB_FUNCTION_ABORT_PIPE);
}
