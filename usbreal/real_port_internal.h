// What real_port.cpp and real_transfers.cpp share: a request block the port
// holds, the lock guard, and libusb's results as USBD statuses.
#pragma once

#include "usbreal/libusb_status.h"
#include "usbreal/real_port.h"
#include "usbsim/spin_guard.h"

namespace usbreal {

struct RealPort::Transfer {
    // Who finishes a transfer: its dispatch (inline), the DPC's drain of the
    // ready queue, or the cancel routine; each takes it off mTransfers under
    // mLock first. A libusb transfer (xfer) is freed only by its callback.
    enum class State : uint8_t {
        Active,    // held, result not known yet
        Finished,  // result written into the URB and the request packet
    };

    RealPort* port = nullptr;
    PIRP irp = nullptr;
    URB* urb = nullptr;
    USHORT function = 0;
    bool malformed = false;
    bool in = false;
    bool abort = false;  // an ABORT_PIPE waiting for the pipe's transfers
    uintptr_t pipe = 0;  // the pipe handle of a bulk, interrupt or abort request
    uint8_t endpoint = 0;
    uint8_t* buffer = nullptr;
    ULONG capacity = 0;
    ULONG actual = 0;
    std::vector<uint8_t> control;     // SETUP packet and data stage of a control transfer
    libusb_transfer* xfer = nullptr;  // submitted and not yet called back
    State state = State::Active;
    bool pending = false;      // marked pending: completes from the DPC or the cancel routine
    bool cancelArmed = false;  // the cancel routine is set
    bool cancelRan = false;    // the cancel routine has run and left completion to the DPC
};

// The port's lock for a scope (usbsim/spin_guard.h).
class RealPort::Locked : public usbsim::SpinGuard {
public:
    explicit Locked(const RealPort& port) : SpinGuard(port.mLock) {}
};

}  // namespace usbreal
