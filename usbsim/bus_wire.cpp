// The wire work behind the handlers: control transfers on the default pipe
// with their answers (at once or when due), OUT transfers, and IN transfers
// filled packet by packet.
#include "usbsim/bus_port.h"

#include <algorithm>
#include <cstring>

namespace usbsim {

// Hands the SETUP packet and data stage to the device and keeps its answer
// in the transfer. Gone: the device has left (everything failed);
// NoResponse: the transfer waits until it is cancelled.
ControlStatus BusPort::DeviceControlLocked(Transfer& t, const SetupPacket& setup, std::span<const uint8_t> outData,
                                           uint32_t* delayMs)
{
    ControlReply reply = mDevice->Control(setup, outData, NowMs());
    *delayMs = reply.delayMs;
    switch (reply.status) {
    case ControlStatus::Gone: GoneLocked(); break;
    case ControlStatus::NoResponse: break;
    case ControlStatus::Stall: t.replyStatus = USBD_STATUS_STALL_PID; break;
    case ControlStatus::Ack:
        t.replyStatus = USBD_STATUS_SUCCESS;
        t.reply = std::move(reply.data);
        if (t.limit && t.reply.size() > *t.limit) {
            t.reply.resize(*t.limit);
        }
        break;
    }
    return reply.status;
}

void BusPort::AnswerLocked(Transfer& t, uint32_t delayMs)
{
    t.answered = true;
    if (delayMs == 0) {
        if (mSchedule) {
            t.wireDoneUs = mSchedule->Control(NowUs());
        }
        DeliverAnswerLocked(t);
        return;
    }
    t.dueMs = NowMs() + delayMs;
    ArmTimerLocked(NowMs());
}

void BusPort::DeliverAnswerLocked(Transfer& t)
{
    t.dueMs.reset();
    if (t.in) {
        const ULONG n = std::min<ULONG>(t.capacity, static_cast<ULONG>(t.reply.size()));
        if (n > 0) {
            std::memcpy(t.buffer, t.reply.data(), n);
        }
        t.actual = n;
    } else {
        t.actual = USBD_SUCCESS(t.replyStatus) ? t.capacity : 0;
    }
    FinishLocked(t, StatusesFor(t.replyStatus), true);
}

void BusPort::AnswerDueLocked(uint64_t nowMs)
{
    for (const auto& t : mTransfers) {
        if (t->state == Transfer::State::Active && t->dueMs && *t->dueMs <= nowMs) {
            DeliverAnswerLocked(*t);
        }
    }
}

// ---------------------------------------------------------------- data transfers

void BusPort::TransferLocked(Transfer& t)
{
    Pipe* pipe = PipeLocked(reinterpret_cast<USBD_PIPE_HANDLE>(t.pipe));
    if (pipe == nullptr) {
        FinishLocked(t, StatusesFor(USBD_STATUS_INVALID_PIPE_HANDLE));
        return;
    }
    if (t.type == WireType::None) {
        FinishLocked(t, StatusesFor(USBD_STATUS_INVALID_PARAMETER));  // not a bulk or interrupt pipe
        return;
    }
    if (pipe->halted) {
        FinishLocked(t, StatusesFor(USBD_STATUS_ENDPOINT_HALTED));
        return;
    }
    if (t.in) {
        pipe->queue.push_back(&t);
        PumpLocked(*pipe);
        return;
    }
    ULONG length = t.capacity;
    if (t.limit) {
        length = std::min(length, *t.limit);
    }
    if (mSchedule) {
        t.wireDoneUs = mSchedule->Packets(NowUs(), (length + pipe->packetBytes - 1) / pipe->packetBytes);
    }
    switch (mDevice->DataOut(pipe->endpoint, std::span<const uint8_t>(t.buffer, length), NowMs())) {
    case OutStatus::Ack:
        t.actual = length;
        FinishLocked(t, StatusesFor(USBD_STATUS_SUCCESS), true);
        break;
    case OutStatus::Stall:
        pipe->halted = true;
        FinishLocked(t, StatusesFor(USBD_STATUS_STALL_PID), true);
        break;
    case OutStatus::Gone: GoneLocked(); break;
    }
}

// The period at which the host controller polls an interrupt endpoint, in
// the bus's milliseconds: bInterval frames at full speed, 2^(bInterval-1)
// microframes at high speed (at least one millisecond here).
uint64_t BusPort::PollPeriodMs(const Pipe& pipe) const
{
    if (mDevice->DeviceSpeed() == Speed::High) {
        const unsigned exponent = std::clamp<unsigned>(pipe.interval, 1, 16) - 1;
        return std::max<uint64_t>(1, (uint64_t(1) << exponent) / 8);
    }
    return std::max<uint64_t>(1, pipe.interval);
}

// Moves packets into the IN transfers queued on the pipe, oldest first. A
// transfer ends on a short or zero-length packet, on a full buffer, or at a
// planned short length; a packet larger than the endpoint's packet size or
// the room left is babble and halts the pipe. An interrupt endpoint is asked
// once per polling period, so that a device with data at every poll cannot
// keep the clock from advancing.
void BusPort::PumpLocked(Pipe& pipe)
{
    const bool polled = pipe.type == UsbdPipeTypeInterrupt;
    while (!mGone && !pipe.halted && !pipe.queue.empty()) {
        if (polled) {
            const uint64_t now = NowMs();
            if (now < pipe.nextPollMs) {
                ArmTimerLocked(now);
                return;
            }
            pipe.nextPollMs = now + PollPeriodMs(pipe);
        }
        Transfer& t = *pipe.queue.front();
        InPacket packet = mDevice->DataIn(pipe.endpoint, NowMs());
        if (packet.status == PacketStatus::Nak) {
            return;
        }
        if (packet.status == PacketStatus::Gone) {
            GoneLocked();
            return;
        }
        if (packet.status == PacketStatus::Stall) {
            pipe.halted = true;
            FinishLocked(t, StatusesFor(USBD_STATUS_STALL_PID), true);
            return;
        }
        const size_t n = packet.data.size();
        const ULONG room = t.capacity - t.actual;
        const size_t copied = std::min<size_t>(n, room);
        if (copied > 0) {
            std::memcpy(t.buffer + t.actual, packet.data.data(), copied);
        }
        t.actual += static_cast<ULONG>(copied);
        if (mSchedule) {
            t.wireDoneUs = mSchedule->Packets(NowUs(), 1);
        }
        if (n > room || n > pipe.packetBytes) {
            pipe.halted = true;
            FinishLocked(t, StatusesFor(USBD_STATUS_BABBLE_DETECTED), true);
            return;
        }
        if (t.limit && t.actual >= *t.limit) {
            t.actual = *t.limit;  // the rest of the packet is lost
            FinishLocked(t, StatusesFor(USBD_STATUS_SUCCESS), true);
        } else if (n < pipe.packetBytes || n == 0 || t.actual == t.capacity) {
            FinishLocked(t, StatusesFor(USBD_STATUS_SUCCESS), true);
        }
    }
}

void BusPort::PumpAllLocked()
{
    for (auto& [handle, pipe] : mPipes) {
        if (IsInEndpoint(pipe.endpoint) && !pipe.queue.empty()) {
            PumpLocked(pipe);
        }
    }
}

}  // namespace usbsim
