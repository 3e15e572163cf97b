// A trace as a pcap capture in the Linux usbmon format (link type
// LINKTYPE_USB_LINUX_MMAPPED, 220): a 64-byte usbmon header per event, then
// the captured data. Pure logic on the events, tested directly.
#pragma once

#include "usbsim/bus_trace.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace usbsim {

inline constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
inline constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;

#pragma pack(push, 1)
struct PcapFileHeader {
    uint32_t magic;
    uint16_t versionMajor;
    uint16_t versionMinor;
    int32_t thisZone;
    uint32_t sigFigs;
    uint32_t snapLength;
    uint32_t linkType;
};

struct PcapRecordHeader {
    uint32_t seconds;
    uint32_t microseconds;
    uint32_t capturedLength;
    uint32_t originalLength;
};

// struct usbmon_packet of the Linux kernel's usbmon binary interface.
struct UsbmonHeader {
    uint64_t id;
    uint8_t type;      // 'S' submission, 'C' completion
    uint8_t xferType;  // WireType
    uint8_t epnum;     // endpoint number, bit 7 IN
    uint8_t devnum;
    uint16_t busnum;
    int8_t flagSetup;  // 0: setup follows in the header; '-': none
    int8_t flagData;   // 0: data follows; '<' or '>': none
    int64_t tsSec;
    int32_t tsUsec;
    int32_t status;   // 0 or a negative Linux error number
    uint32_t length;  // bytes of the transfer
    uint32_t lenCap;  // bytes of data in the record
    uint8_t setup[8];
    int32_t interval;
    int32_t startFrame;
    uint32_t xferFlags;
    uint32_t ndesc;
};
#pragma pack(pop)

static_assert(sizeof(PcapFileHeader) == 24);
static_assert(sizeof(PcapRecordHeader) == 16);
static_assert(sizeof(UsbmonHeader) == 64);
static_assert(offsetof(UsbmonHeader, busnum) == 12);
static_assert(offsetof(UsbmonHeader, tsSec) == 16);
static_assert(offsetof(UsbmonHeader, status) == 28);
static_assert(offsetof(UsbmonHeader, length) == 32);
static_assert(offsetof(UsbmonHeader, setup) == 40);
static_assert(offsetof(UsbmonHeader, interval) == 48);
static_assert(offsetof(UsbmonHeader, xferFlags) == 56);

// The usbmon status of a completed request: the Linux error number a host
// controller driver there reports for the same outcome.
int32_t UsbmonStatus(NTSTATUS irpStatus, USBD_STATUS urbStatus);

// The whole capture. systemTimeAtZero is the system time (100 ns units since
// 1601, as KeQuerySystemTime gives it) at host time 0.
std::vector<uint8_t> UsbmonCapture(const std::vector<UrbEvent>& events, uint16_t busNumber, int64_t systemTimeAtZero);
// The pieces of a capture, for writing one as the events happen: the file
// header, and one event's record (nothing for events off the wire).
void AppendPcapFileHeader(std::vector<uint8_t>& out);
void AppendUsbmonRecord(std::vector<uint8_t>& out, const UrbEvent& event, uint16_t busNumber, int64_t systemTimeAtZero);

}  // namespace usbsim
