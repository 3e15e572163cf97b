// Selecting a configuration, as the bus reads the request: the interface
// records of a select-configuration URB are matched against the descriptor
// set the URB points to, and each gets its class triple and its pipes, one
// per endpoint descriptor of that interface setting. Pure logic on memory:
// reads stay inside the URB's header Length and the set's wTotalLength.
#pragma once

#include "platform/wdk.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace usbsim {

struct PipeSpec {
    uint8_t endpointAddress = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    uint16_t maxPacketSize = 0;  // wMaxPacketSize as the descriptor gives it
    uint8_t interval = 0;
};

struct InterfaceSpec {
    size_t recordOffset = 0;  // of its USBD_INTERFACE_INFORMATION inside the URB
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    std::vector<PipeSpec> pipes;
};

struct SelectionPlan {
    uint8_t configurationValue = 0;
    std::vector<InterfaceSpec> interfaces;
};

// The URB's interface records start here.
inline constexpr size_t kSelectRecordsOffset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
inline constexpr size_t kInterfaceRecordHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

// Checks a select-configuration request that carries a descriptor set and
// plans the selection; USBD_STATUS_SUCCESS or the status the request fails
// with. The URB's interface records need not cover every interface.
USBD_STATUS PlanSelection(const URB& urb, SelectionPlan* plan);

// Fills the URB's interface records from the plan (class triple, pipe
// information, handles); MaximumTransferSize and PipeFlags stay as the
// client set them.
void WriteSelection(URB& urb, const SelectionPlan& plan, USBD_CONFIGURATION_HANDLE configuration,
                    const std::function<USBD_PIPE_HANDLE(uint8_t endpointAddress)>& pipeHandle);

// wMaxPacketSize without the high-bandwidth multiplier bits (USB 2.0 9.6.6).
constexpr uint16_t PacketBytes(uint16_t wMaxPacketSize)
{
    return wMaxPacketSize & 0x7FF;
}

}  // namespace usbsim
