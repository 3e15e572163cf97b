// The bus's record of one request block it holds (bus_port.h), and of one
// open pipe. Internal to the bus; guarded by the port's lock.
#pragma once

#include "usbsim/bus_select.h"
#include "usbsim/bus_status.h"
#include "usbsim/bus_trace.h"
#include "usbsim/usb_device.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace usbsim {

struct Transfer {
    // Active: on the wire (an IN transfer waiting for packets, a control
    // request waiting for its answer). Held: finished, its completion held
    // by a test. Finished: result written into the URB, completion due.
    // Active -> Held | Finished; Held -> Finished. Changed only by
    // BusPort::FinishLocked and BusPort::CompleteHeld.
    enum class State : uint8_t { Active, Held, Finished };

    PIRP irp = nullptr;
    URB* urb = nullptr;
    uint64_t id = 0;
    USHORT function = 0;

    // What goes over the wire, as the trace records it.
    uint8_t endpoint = 0;
    WireType type = WireType::None;
    uint8_t interval = 0;
    ULONG flags = 0;
    bool in = false;
    std::optional<SetupPacket> setup;

    // The client's buffer (TransferBufferMDL, else TransferBuffer).
    uint8_t* buffer = nullptr;
    ULONG capacity = 0;
    ULONG actual = 0;
    std::optional<ULONG> limit;  // a planned short length

    // Transfers and pipe requests: the handle and endpoint of their pipe
    // (0 and none for a handle the bus does not know).
    uintptr_t pipe = 0;
    std::optional<uint8_t> pipeEndpoint;
    std::optional<uint8_t> descriptorType;  // descriptor requests
    bool malformed = false;                 // a URB too short for its function, or a buffer that cannot hold its length

    // A control request's answer, delivered when it is due.
    bool answered = false;
    std::optional<uint64_t> dueMs;
    std::vector<uint8_t> reply;
    USBD_STATUS replyStatus = USBD_STATUS_SUCCESS;

    // Select configuration: the plan made from the request.
    SelectionPlan selection;
    USBD_STATUS selectionStatus = USBD_STATUS_SUCCESS;

    State state = State::Active;
    bool pending = false;        // marked pending: completed from the DPC or the cancel routine
    bool cancelArmed = false;    // our cancel routine is set in the packet
    bool completeLater = false;  // must complete after completions already queued

    // The timing model: when the transfer's last packet has left the wire
    // (bus time, microseconds), and whether its finished completion waits
    // for that time to pass.
    std::optional<uint64_t> wireDoneUs;
    bool onSchedule = false;
};

struct Pipe {
    uint8_t endpoint = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    uint16_t packetBytes = 0;
    uint8_t interval = 0;
    bool halted = false;          // the host side of a stalled endpoint: cleared by a pipe reset
    std::deque<Transfer*> queue;  // IN transfers in submission order
    uint64_t nextPollMs = 0;      // interrupt IN: the host controller asks once per interval
};

}  // namespace usbsim
