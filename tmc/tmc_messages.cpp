#include "tmc/tmc_messages.h"

namespace {

// A short answer still succeeds at the USB level, so callers must check the length received.
constexpr ULONG ClassRequestFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG CapabilitiesAnswerLength = sizeof(TmcCapabilitiesAnswer);
constexpr ULONG InitiateAbortAnswerLength = sizeof(TmcInitiateAbortBulkInAnswer);
constexpr ULONG CheckAbortAnswerLength = sizeof(TmcCheckAbortBulkInStatusAnswer);

void WriteOutHeader(TmcBulkOutHeader& header, UCHAR msgId, UCHAR tag, ULONG transferSize, UCHAR attributes)
{
    header.MsgID = msgId;
    header.bTag = tag;
    header.bTagInverse = static_cast<UCHAR>(tag ^ 0xFF);
    header.TransferSize = transferSize;
    header.bmTransferAttributes = attributes;
}

// Works only for a power-of-two alignment: with 4, a length of 5 becomes 8 and 8 stays 8.
ULONG RoundUpToAlignment(ULONG length)
{
    return (length + TmcTransferAlignment - 1) & ~(TmcTransferAlignment - 1);
}

}  // namespace

// Tags run 1 to 255 and then 1 again; zero is skipped.
UCHAR AdvanceTag(UCHAR& lastTag)
{
    lastTag = static_cast<UCHAR>(lastTag + 1);
    if (lastTag == 0) {
        lastTag = 1;
    }
    return lastTag;
}

ULONG BuildDevDepMsgOut(TmcOutMessage& message, UCHAR tag, const UCHAR* text, ULONG remaining, ULONG* payloadLength)
{
    *payloadLength = 0;
    if (remaining == 0) {
        return 0;
    }
    // Clearing the whole buffer supplies the zero reserved fields and alignment bytes.
    RtlZeroMemory(&message, sizeof(message));
    const ULONG n = remaining < TmcMaxOutPayload ? remaining : TmcMaxOutPayload;
    // Only the message that takes all remaining text ends the command: one byte over the maximum
    // gives a full message without EOM, then a one-byte message with it.
    const UCHAR attributes = n == remaining ? TMC_ATTRIBUTE_EOM : 0;
    WriteOutHeader(message.header, DEV_DEP_MSG_OUT, tag, n, attributes);
    RtlCopyMemory(message.payload, text, n);
    *payloadLength = n;
    // Alignment bytes are sent but not counted in TransferSize or the payload length.
    return TmcHeaderSize + RoundUpToAlignment(n);
}

ULONG BuildRequestDevDepMsgIn(TmcBulkOutHeader& header, UCHAR tag, ULONG maxAnswerBytes)
{
    RtlZeroMemory(&header, sizeof(header));
    WriteOutHeader(header, REQUEST_DEV_DEP_MSG_IN, tag, maxAnswerBytes, 0);
    return sizeof(header);
}

// On failure part is left untouched. Bytes beyond TransferSize are accepted, as alignment may add
// them.
NTSTATUS ParseDevDepMsgIn(const UCHAR* data, ULONG length, TmcAnswerPart* part)
{
    if (length < TmcHeaderSize) {
        return STATUS_INVALID_BLOCK_LENGTH;
    }
    TmcBulkInHeader header;
    RtlCopyMemory(&header, data, sizeof(header));
    // Compared against what follows the header, so a TransferSize near 2^32 cannot wrap.
    if (header.TransferSize > length - TmcHeaderSize) {
        return STATUS_INVALID_BLOCK_LENGTH;
    }
    part->payloadLength = header.TransferSize;
    part->endOfMessage = (header.bmTransferAttributes & TMC_ATTRIBUTE_EOM) != 0;
    return STATUS_SUCCESS;
}

bool IsServiceRequest(const UCHAR* data, ULONG length)
{
    return length >= 1 && data[0] == USB488_SRQ_NOTIFICATION;
}

TmcClassRequest GetCapabilitiesRequest(UCHAR interfaceNumber)
{
    return {URB_FUNCTION_CLASS_INTERFACE, GET_CAPABILITIES, 0, interfaceNumber, ClassRequestFlags,
            CapabilitiesAnswerLength};
}

TmcClassRequest InitiateAbortBulkInRequest(UCHAR tag, UCHAR bulkInEndpointAddress)
{
    return {URB_FUNCTION_CLASS_ENDPOINT, INITIATE_ABORT_BULK_IN, tag,
            bulkInEndpointAddress,       ClassRequestFlags,      InitiateAbortAnswerLength};
}

TmcClassRequest CheckAbortBulkInStatusRequest(UCHAR bulkInEndpointAddress)
{
    return {URB_FUNCTION_CLASS_ENDPOINT, CHECK_ABORT_BULK_IN_STATUS, 0,
            bulkInEndpointAddress,       ClassRequestFlags,          CheckAbortAnswerLength};
}
