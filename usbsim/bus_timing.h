// The bus timing model (off unless a port turns it on): when transfers are
// on the wire, frame-aligned, in microseconds of the bus's own schedule,
// independent of the host's timer tick. Bulk and interrupt packets share one
// budget per (micro)frame: at full speed 19 packets of 64 bytes per 1 ms
// frame, at high speed 13 packets of 512 bytes per 125 us microframe.
// Control transfers have their own budget: one per (micro)frame. A transfer
// is done at the end of the (micro)frame that carries its last packet.
// Pure logic; the port calls it under its lock.
#pragma once

#include "usbsim/usb_device.h"

#include <cstdint>

namespace usbsim {

class BusSchedule {
public:
    explicit BusSchedule(Speed speed);

    uint32_t FrameUs() const { return mFrameUs; }
    uint32_t PacketsPerFrame() const { return mPacketsPerFrame; }
    // Puts count packets (at least one) on the wire from nowUs on, after
    // those already scheduled; the end of the frame that carries the last.
    uint64_t Packets(uint64_t nowUs, uint64_t count);
    // A control transfer in the control budget: the end of its frame.
    uint64_t Control(uint64_t nowUs);

private:
    // The frame the next packet goes into and how much of it is taken.
    struct Lane {
        uint64_t frameStartUs = 0;
        uint64_t used = 0;
    };
    uint64_t Place(Lane& lane, uint64_t nowUs, uint64_t count, uint64_t perFrame) const;

    uint32_t mFrameUs;
    uint32_t mPacketsPerFrame;
    Lane mBulk;
    Lane mControl;
};

}  // namespace usbsim
