// USBTMC message formats (USBTMC 1.0; the interrupt notification from USB488
// 1.0): the bulk-OUT messages that carry command text and answer requests,
// the bulk-IN answer header, the service-request notification, and the three
// class requests the link issues with their answers. Pure logic: no kernel
// calls, no locks, callable at any IRQL. Multi-byte fields are little-endian
// on the wire, as on every platform this driver builds for.
#pragma once

#include "platform/wdk.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "wire fields are stored in host order");

// ---------------------------------------------------------------- bulk messages
// MsgID of a bulk transfer's header.
constexpr UCHAR DEV_DEP_MSG_OUT = 1;
constexpr UCHAR REQUEST_DEV_DEP_MSG_IN = 2;
constexpr UCHAR DEV_DEP_MSG_IN = 2;

// bmTransferAttributes bit 0: this transfer ends the message.
constexpr UCHAR TMC_ATTRIBUTE_EOM = 0x01;

constexpr ULONG TmcHeaderSize = 12;
constexpr ULONG TmcMaxOutPayload = 48;
constexpr ULONG TmcTransferAlignment = 4;

#pragma pack(push, 1)

// Header of every bulk-OUT transfer.
struct TmcBulkOutHeader {
    UCHAR MsgID;
    UCHAR bTag;
    UCHAR bTagInverse;  // bTag ^ 0xFF
    UCHAR Reserved;
    ULONG TransferSize;  // DEV_DEP_MSG_OUT: payload bytes; REQUEST_DEV_DEP_MSG_IN: most answer bytes wanted
    UCHAR bmTransferAttributes;
    UCHAR TermChar;
    USHORT Reserved2;
};

// Header of a DEV_DEP_MSG_IN transfer; only TransferSize and EOM are read.
struct TmcBulkInHeader {
    UCHAR MsgID;
    UCHAR bTag;
    UCHAR bTagInverse;
    UCHAR Reserved;
    ULONG TransferSize;
    UCHAR bmTransferAttributes;
    UCHAR Reserved2[3];
};

// The buffer one DEV_DEP_MSG_OUT is assembled in: the longest message.
struct TmcOutMessage {
    TmcBulkOutHeader header;
    UCHAR payload[TmcMaxOutPayload];
};

#pragma pack(pop)

static_assert(sizeof(TmcBulkOutHeader) == TmcHeaderSize, "TmcBulkOutHeader layout");
static_assert(offsetof(TmcBulkOutHeader, bTagInverse) == 2, "TmcBulkOutHeader layout");
static_assert(offsetof(TmcBulkOutHeader, TransferSize) == 4, "TmcBulkOutHeader layout");
static_assert(offsetof(TmcBulkOutHeader, bmTransferAttributes) == 8, "TmcBulkOutHeader layout");
static_assert(offsetof(TmcBulkOutHeader, TermChar) == 9, "TmcBulkOutHeader layout");
static_assert(sizeof(TmcBulkInHeader) == TmcHeaderSize, "TmcBulkInHeader layout");
static_assert(offsetof(TmcBulkInHeader, TransferSize) == 4, "TmcBulkInHeader layout");
static_assert(offsetof(TmcBulkInHeader, bmTransferAttributes) == 8, "TmcBulkInHeader layout");
static_assert(sizeof(TmcOutMessage) == 60, "TmcOutMessage layout");
static_assert(offsetof(TmcOutMessage, payload) == TmcHeaderSize, "TmcOutMessage layout");

// Advances the link's tag counter and returns the new tag: 1, 2, ..., 255,
// then 1 again; 0 is never used.
UCHAR AdvanceTag(UCHAR& lastTag);

// Builds, in message (cleared first), the DEV_DEP_MSG_OUT that carries the
// next piece of a command: the first min(remaining, 48) bytes of text, with
// EOM when they are the last. Returns the transfer length, 12 + payload
// rounded up to a multiple of 4, and the payload carried in *payloadLength.
// With nothing remaining no message is built and 0 is returned.
ULONG BuildDevDepMsgOut(TmcOutMessage& message, UCHAR tag, const UCHAR* text, ULONG remaining, ULONG* payloadLength);

// Builds the 12-byte REQUEST_DEV_DEP_MSG_IN asking for at most
// maxAnswerBytes of answer payload, no TermChar. Returns its length.
ULONG BuildRequestDevDepMsgIn(TmcBulkOutHeader& header, UCHAR tag, ULONG maxAnswerBytes);

// One accepted DEV_DEP_MSG_IN transfer: payloadLength bytes at offset 12.
struct TmcAnswerPart {
    ULONG payloadLength;
    bool endOfMessage;
};

// Takes apart a completed bulk-IN transfer of length bytes. STATUS_SUCCESS
// with *part filled when the header is whole and the payload it announces
// lies inside the transfer; STATUS_INVALID_BLOCK_LENGTH otherwise (such a
// transfer carries no payload). Bytes after the payload are ignored.
NTSTATUS ParseDevDepMsgIn(const UCHAR* data, ULONG length, TmcAnswerPart* part);

// ---------------------------------------------------------------- interrupt-IN notification
// bNotify1 of the USB488 service-request notification.
constexpr UCHAR USB488_SRQ_NOTIFICATION = 0x81;

// Whether a completed interrupt-IN transfer is a service request: only its
// first byte counts.
bool IsServiceRequest(const UCHAR* data, ULONG length);

// ---------------------------------------------------------------- class requests
// bRequest codes.
constexpr UCHAR INITIATE_ABORT_BULK_IN = 3;
constexpr UCHAR CHECK_ABORT_BULK_IN_STATUS = 4;
constexpr UCHAR GET_CAPABILITIES = 7;

// USBTMC_status, byte 0 of every class request's answer. Only SUCCESS and
// PENDING are acted on; any other value is a failure of the request.
constexpr UCHAR USBTMC_STATUS_SUCCESS = 0x01;
constexpr UCHAR USBTMC_STATUS_PENDING = 0x02;
constexpr UCHAR USBTMC_STATUS_FAILED = 0x80;
constexpr UCHAR USBTMC_STATUS_TRANSFER_NOT_IN_PROGRESS = 0x81;
constexpr UCHAR USBTMC_STATUS_SPLIT_NOT_IN_PROGRESS = 0x82;
constexpr UCHAR USBTMC_STATUS_SPLIT_IN_PROGRESS = 0x83;

#pragma pack(push, 1)

struct TmcCapabilitiesAnswer {
    UCHAR USBTMC_status;
    UCHAR Reserved;
    USHORT bcdUSBTMC;
    UCHAR USBTMCInterfaceCapabilities;
    UCHAR USBTMCDeviceCapabilities;
    UCHAR Reserved2[6];
    UCHAR SubclassSpecific[12];
};

struct TmcInitiateAbortBulkInAnswer {
    UCHAR USBTMC_status;
    UCHAR bTag;
};

struct TmcCheckAbortBulkInStatusAnswer {
    UCHAR USBTMC_status;
    UCHAR bmAbortBulkIn;
    UCHAR Reserved[2];
    ULONG NBYTES_RXD;
};

#pragma pack(pop)

static_assert(sizeof(TmcCapabilitiesAnswer) == 24, "TmcCapabilitiesAnswer layout");
static_assert(sizeof(TmcInitiateAbortBulkInAnswer) == 2, "TmcInitiateAbortBulkInAnswer layout");
static_assert(sizeof(TmcCheckAbortBulkInStatusAnswer) == 8, "TmcCheckAbortBulkInStatusAnswer layout");
static_assert(offsetof(TmcCheckAbortBulkInStatusAnswer, NBYTES_RXD) == 4, "TmcCheckAbortBulkInStatusAnswer layout");

// What a class request sends on the default control pipe. The bus driver
// forms bmRequestType from urbFunction (class, interface or endpoint) and the
// direction-in flag: 0xA1 for the interface request, 0xA2 for the endpoint ones.
struct TmcClassRequest {
    USHORT urbFunction;
    UCHAR request;
    USHORT value;
    USHORT index;
    ULONG transferFlags;
    ULONG length;  // answer bytes asked for
};

TmcClassRequest GetCapabilitiesRequest(UCHAR interfaceNumber);
// tag: bTag of the last bulk-OUT message sent, the answer request being aborted.
TmcClassRequest InitiateAbortBulkInRequest(UCHAR tag, UCHAR bulkInEndpointAddress);
TmcClassRequest CheckAbortBulkInStatusRequest(UCHAR bulkInEndpointAddress);
