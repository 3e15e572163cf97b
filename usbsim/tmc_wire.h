// USBTMC 1.0 and USB488 1.0 byte layouts as the instrument side sees them:
// the bulk message header, the class requests and their answers, and the
// interrupt-IN notifications. All multi-byte fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace usbsim::tmc {

enum MsgId : uint8_t {
    kDevDepMsgOut = 1,
    kRequestDevDepMsgIn = 2,
    kDevDepMsgIn = 2,
};

inline constexpr uint8_t kEom = 0x01;              // bmTransferAttributes bit 0
inline constexpr uint8_t kTermCharEnabled = 0x02;  // in REQUEST_DEV_DEP_MSG_IN

#pragma pack(push, 1)
struct BulkHeader {
    uint8_t MsgID;
    uint8_t bTag;
    uint8_t bTagInverse;
    uint8_t reserved0;
    uint32_t TransferSize;
    uint8_t bmTransferAttributes;
    uint8_t TermChar;
    uint16_t reserved1;
};

// GET_CAPABILITIES answer (USBTMC table 37 with the USB488 additions, table 8).
struct Capabilities {
    uint8_t USBTMC_status;
    uint8_t reserved0;
    uint16_t bcdUSBTMC;
    uint8_t bmInterfaceCapabilities;
    uint8_t bmDeviceCapabilities;
    uint8_t reserved1[6];
    uint16_t bcdUSB488;
    uint8_t bmUsb488InterfaceCapabilities;
    uint8_t bmUsb488DeviceCapabilities;
    uint8_t reserved2[8];
};

struct InitiateAbortBulkInReply {
    uint8_t USBTMC_status;
    uint8_t bTag;
};

struct CheckAbortBulkInReply {
    uint8_t USBTMC_status;
    uint8_t bmAbortBulkIn;  // bit 0: the host must still read the Bulk-IN FIFO
    uint8_t reserved[2];
    uint32_t NBYTES_RXD;
};

struct CheckClearReply {
    uint8_t USBTMC_status;
    uint8_t bmClear;  // bit 0: the host must still read the Bulk-IN FIFO
};

struct ReadStatusByteReply {
    uint8_t USBTMC_status;
    uint8_t bTag;
    uint8_t statusByte;  // 0 when the byte travels on interrupt IN instead
};

// USB488 interrupt-IN notification: bNotify1 0x81 is a service request,
// 0x80 | bTag answers READ_STATUS_BYTE; bNotify2 is the status byte.
struct Notification {
    uint8_t bNotify1;
    uint8_t bNotify2;
};
#pragma pack(pop)

static_assert(sizeof(BulkHeader) == 12);
static_assert(offsetof(BulkHeader, bTagInverse) == 2);
static_assert(offsetof(BulkHeader, TransferSize) == 4);
static_assert(offsetof(BulkHeader, bmTransferAttributes) == 8);
static_assert(offsetof(BulkHeader, TermChar) == 9);
static_assert(sizeof(Capabilities) == 24);
static_assert(offsetof(Capabilities, bcdUSBTMC) == 2);
static_assert(offsetof(Capabilities, bmDeviceCapabilities) == 5);
static_assert(offsetof(Capabilities, bcdUSB488) == 12);
static_assert(offsetof(Capabilities, bmUsb488DeviceCapabilities) == 15);
static_assert(sizeof(InitiateAbortBulkInReply) == 2);
static_assert(sizeof(CheckAbortBulkInReply) == 8);
static_assert(offsetof(CheckAbortBulkInReply, NBYTES_RXD) == 4);
static_assert(sizeof(CheckClearReply) == 2);
static_assert(sizeof(ReadStatusByteReply) == 3);
static_assert(sizeof(Notification) == 2);

inline constexpr size_t kHeaderSize = sizeof(BulkHeader);
inline constexpr uint8_t kServiceRequestNotify = 0x81;
inline constexpr uint8_t kStatusByteNotify = 0x80;

// Class requests (USBTMC table 15, USB488 table 9).
enum ClassRequest : uint8_t {
    kInitiateAbortBulkOut = 1,
    kCheckAbortBulkOutStatus = 2,
    kInitiateAbortBulkIn = 3,
    kCheckAbortBulkInStatus = 4,
    kInitiateClear = 5,
    kCheckClearStatus = 6,
    kGetCapabilities = 7,
    kIndicatorPulse = 64,
    kReadStatusByte = 128,
};

// USBTMC_status values (USBTMC table 16).
enum Status : uint8_t {
    kStatusSuccess = 0x01,
    kStatusPending = 0x02,
    kStatusFailed = 0x80,
    kStatusTransferNotInProgress = 0x81,
};

inline constexpr uint16_t kBcdUsbTmc = 0x0100;
inline constexpr uint16_t kBcdUsb488 = 0x0100;
inline constexpr uint8_t kUsb488InterfaceIs4882 = 0x04;
inline constexpr uint8_t kUsb488DeviceScpi = 0x08;
inline constexpr uint8_t kUsb488DeviceSr1 = 0x04;  // service requests on interrupt IN

}  // namespace usbsim::tmc
