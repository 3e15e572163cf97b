#include "usbsim/bus_timing.h"

namespace usbsim {

namespace {

constexpr uint32_t kFullSpeedFrameUs = 1000;
constexpr uint32_t kHighSpeedMicroframeUs = 125;
constexpr uint32_t kFullSpeedBulkPackets = 19;  // of 64 bytes
constexpr uint32_t kHighSpeedBulkPackets = 13;  // of 512 bytes
constexpr uint64_t kControlTransfersPerFrame = 1;

}  // namespace

BusSchedule::BusSchedule(Speed speed)
    : mFrameUs(speed == Speed::High ? kHighSpeedMicroframeUs : kFullSpeedFrameUs),
      mPacketsPerFrame(speed == Speed::High ? kHighSpeedBulkPackets : kFullSpeedBulkPackets)
{}

uint64_t BusSchedule::Place(Lane& lane, uint64_t nowUs, uint64_t count, uint64_t perFrame) const
{
    if (count == 0) {
        count = 1;
    }
    // An idle wire starts again in the frame now is in.
    if (lane.frameStartUs + mFrameUs <= nowUs) {
        lane.frameStartUs = nowUs / mFrameUs * mFrameUs;
        lane.used = 0;
    }
    const uint64_t total = lane.used + count;
    // Subtracting 1 keeps an exactly full frame from spilling over. At full speed, 15 packets used
    // plus 10 new make 25: 24 / 19 moves one frame on, 6 are used there, and the result is that
    // frame's end.
    const uint64_t framesOn = (total - 1) / perFrame;
    lane.frameStartUs += framesOn * mFrameUs;
    lane.used = total - framesOn * perFrame;
    return lane.frameStartUs + mFrameUs;
}

uint64_t BusSchedule::Packets(uint64_t nowUs, uint64_t count)
{
    return Place(mBulk, nowUs, count, mPacketsPerFrame);
}

uint64_t BusSchedule::Control(uint64_t nowUs)
{
    return Place(mControl, nowUs, 1, kControlTransfersPerFrame);
}

}  // namespace usbsim
