#include "usbsim/bus_pcap.h"

#include <algorithm>
#include <cstring>

namespace usbsim {

namespace {

// Linux error numbers usbmon reports (asm-generic/errno.h).
constexpr int32_t kEnoent = 2;
constexpr int32_t kEinval = 22;
constexpr int32_t kEpipe = 32;
constexpr int32_t kEproto = 71;
constexpr int32_t kEoverflow = 75;
constexpr int32_t kEshutdown = 108;
constexpr int32_t kEtimedout = 110;
constexpr int32_t kEinprogress = 115;

// URB transfer flags of the Linux USB core.
constexpr uint32_t kUrbShortNotOk = 0x0001;
constexpr uint32_t kUrbDirIn = 0x0200;

// The system time counts 100 ns units from 1601; pcap counts from 1970.
constexpr int64_t kUnixEpochAsSystemTime = 116444736000000000LL;
constexpr int64_t kHundredNsPerSecond = 10000000;
constexpr int64_t kHundredNsPerMicrosecond = 10;

constexpr uint32_t kSnapLength = 0x40000;

// Copies the value's memory as it stands, so T must be a packed, trivially copyable struct.
// Numbers go out in the host's byte order, which a reader recognises from the magic number.
template <typename T>
void Append(std::vector<uint8_t>& out, const T& value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

UsbmonHeader HeaderFor(const UrbEvent& event, uint16_t busNumber, int64_t unixTime)
{
    const bool submitted = event.stage == UrbStage::Submitted;
    const bool in = (event.endpoint & kEndpointDirectionIn) != 0;
    UsbmonHeader header{};
    header.id = event.id;
    header.type = submitted ? 'S' : 'C';
    header.xferType = static_cast<uint8_t>(event.type);
    header.epnum = event.endpoint;
    header.devnum = event.deviceAddress;
    header.busnum = busNumber;
    header.flagSetup = '-';
    if (submitted && event.setup) {
        header.flagSetup = 0;
        std::memcpy(header.setup, &*event.setup, sizeof header.setup);
    }
    header.lenCap = static_cast<uint32_t>(event.data.size());
    // A zero flag means that data follows; otherwise the character gives the direction.
    header.flagData = header.lenCap > 0 ? 0 : (in ? '<' : '>');
    header.tsSec = unixTime / kHundredNsPerSecond;
    // A unixTime of 12345678 gives 1 second and 2345678 / 10 = 234567 microseconds.
    header.tsUsec = static_cast<int32_t>(unixTime % kHundredNsPerSecond / kHundredNsPerMicrosecond);
    header.status = submitted ? -kEinprogress : UsbmonStatus(event.irpStatus, event.urbStatus);
    header.length = event.length;
    header.interval = event.interval;
    // An IN request that does not accept short transfers gets 0x0201, one that does gets 0x0200,
    // and an OUT request gets 0.
    header.xferFlags = (in ? kUrbDirIn : 0) | (in && !(event.flags & USBD_SHORT_TRANSFER_OK) ? kUrbShortNotOk : 0);
    return header;
}

}  // namespace

int32_t UsbmonStatus(NTSTATUS irpStatus, USBD_STATUS urbStatus)
{
    if (NT_SUCCESS(irpStatus) && USBD_SUCCESS(urbStatus)) {
        return 0;
    }
    switch (urbStatus) {
    case USBD_STATUS_CANCELED: return -kEnoent;
    case USBD_STATUS_STALL_PID:
    case USBD_STATUS_ENDPOINT_HALTED: return -kEpipe;
    case USBD_STATUS_DEVICE_GONE: return -kEshutdown;
    case USBD_STATUS_BABBLE_DETECTED:
    case USBD_STATUS_DATA_OVERRUN:
    case USBD_STATUS_BUFFER_OVERRUN: return -kEoverflow;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE: return -kEinval;
    case USBD_STATUS_TIMEOUT: return -kEtimedout;
    default: return irpStatus == STATUS_CANCELLED ? -kEnoent : -kEproto;
    }
}

void AppendPcapFileHeader(std::vector<uint8_t>& out)
{
    Append(out, PcapFileHeader{kPcapMagic, 2, 4, 0, 0, kSnapLength, kLinkTypeUsbLinuxMmapped});
}

void AppendUsbmonRecord(std::vector<uint8_t>& out, const UrbEvent& event, uint16_t busNumber, int64_t systemTimeAtZero)
{
    if (event.type == WireType::None) {
        return;
    }
    int64_t unixTime = systemTimeAtZero + event.time - kUnixEpochAsSystemTime;
    if (unixTime < 0) {
        unixTime = 0;
    }
    const size_t dataBytes = std::min<size_t>(event.data.size(), kSnapLength - sizeof(UsbmonHeader));
    UsbmonHeader header = HeaderFor(event, busNumber, unixTime);
    header.lenCap = static_cast<uint32_t>(dataBytes);
    const auto recordBytes = static_cast<uint32_t>(sizeof(UsbmonHeader) + dataBytes);
    Append(out, PcapRecordHeader{static_cast<uint32_t>(header.tsSec), static_cast<uint32_t>(header.tsUsec), recordBytes,
                                 static_cast<uint32_t>(sizeof(UsbmonHeader) + event.data.size())});
    Append(out, header);
    out.insert(out.end(), event.data.begin(), event.data.begin() + static_cast<ptrdiff_t>(dataBytes));
}

std::vector<uint8_t> UsbmonCapture(const std::vector<UrbEvent>& events, uint16_t busNumber, int64_t systemTimeAtZero)
{
    std::vector<uint8_t> out;
    AppendPcapFileHeader(out);
    // Records keep the order of the events and are not sorted by time. An empty trace still gives
    // the 24-byte file header.
    for (const UrbEvent& event : events) {
        AppendUsbmonRecord(out, event, busNumber, systemTimeAtZero);
    }
    return out;
}

}  // namespace usbsim
