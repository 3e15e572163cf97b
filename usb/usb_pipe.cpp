/*
 * Holds a pipe's handle and target link, and sends synchronous requests with them. Bind copies
 * both in, and Forget drops them without telling the device. ResetPipe and AbortPipe share one
 * submission path, while TransferSync builds its URB with BuildPipeTransfer.
 */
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
    // The URB can live on the stack because SubmitUrbSync is done with it on return.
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

void BuildPipeTransfer(URB* urb, const UsbPipe* pipe, ULONG transferFlags, PVOID buffer, PMDL mdl, ULONG length)
{
    // Clears what an earlier transfer left when the storage is reused.
    RtlZeroMemory(urb, sizeof(*urb));
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = sizeof(transfer);
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = pipe->pipeInformation.PipeHandle;
    transfer.TransferFlags = transferFlags;
    transfer.TransferBufferLength = length;
    transfer.TransferBuffer = buffer;
    transfer.TransferBufferMDL = mdl;
}

NTSTATUS TransferSync(UsbPipe* pipe, ULONG transferFlags, PVOID buffer, ULONG length, PULONG moved,
                      USBD_STATUS* urbStatus)
{
    if (urbStatus != nullptr) {
        *urbStatus = USBD_STATUS_SUCCESS;
    }
    if (!pipe->IsBound()) {
        return STATUS_INTERNAL_ERROR;
    }
    URB urb;
    BuildPipeTransfer(&urb, pipe, transferFlags, buffer, nullptr, length);
    const NTSTATUS status = SubmitUrbSync(pipe->lowerDeviceLink, &urb);
    // Copied before the result is tested, because a failed transfer is when the caller needs it to
    // recognise a halt.
    if (urbStatus != nullptr) {
        *urbStatus = urb.UrbHeader.Status;
    }
    // The bus driver replaces the requested length with the bytes moved: ask for 512, receive 64,
    // and *moved is 64. On any other status *moved stays untouched.
    if (status == STATUS_SUCCESS && moved != nullptr) {
        *moved = urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
    return status;
}
