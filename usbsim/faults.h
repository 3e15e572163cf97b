// Fault hooks of the simulated instrument. A test sets them through
// TmcDevice::EditFaults; each one-shot entry is used up by the event it
// matches, the settings without a count stay until changed.
#pragma once

#include "usbsim/usb_device.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace usbsim {

struct RequestMatch {
    uint8_t bmRequestType;
    uint8_t bRequest;
    bool Matches(const SetupPacket& setup) const
    {
        return setup.bmRequestType == bmRequestType && setup.bRequest == bRequest;
    }
};

// How a corrupted DEV_DEP_MSG_IN differs from a sound one.
enum class BadHeader : uint8_t {
    TransferSizePastEnd,  // TransferSize one more than the bytes that follow the header
    HugeTransferSize,     // TransferSize 2^32 - 8, which wraps past a 32-bit length check
    ShortTransfer,        // only the first 8 bytes of the header are sent
    WrongTag,             // bTag and bTagInverse of another transfer
    WrongMsgId,           // MsgID of a DEV_DEP_MSG_OUT
};

enum class VanishPoint : uint8_t {
    Never,
    OnCommandMessage,   // a DEV_DEP_MSG_OUT arrives: it is not taken
    OnAnswerRequest,    // a REQUEST_DEV_DEP_MSG_IN arrives: it is not taken
    OnControlRequest,   // a control request matching vanishRequest arrives
    AfterAnswerPacket,  // right after the first packet of an answer has been sent
    AtTime,             // at vanishAtMs on the bus's clock
};

struct Faults {
    // Each entry halts that endpoint at its next transfer (the transfer
    // answers Stall); the halt lasts until CLEAR_FEATURE(ENDPOINT_HALT).
    std::vector<uint8_t> stallNextTransfer;
    // Each entry swallows one matching control request: it is never answered.
    std::vector<RequestMatch> unansweredControl;
    // Each entry makes one matching control request fail with a STALL.
    std::vector<RequestMatch> stalledControl;
    uint32_t controlDelayMs = 0;  // every control answer arrives this late
    // Read instead of the device's own configuration descriptor set, as from
    // a device whose firmware changed between two starts; its endpoints must
    // be a subset of the device's.
    std::optional<std::vector<uint8_t>> servedConfiguration;

    std::deque<BadHeader> badHeaders;    // applied to the next answers, one each
    uint32_t answerPartBytes = 0;        // when set, answers carry at most this many payload bytes each
    uint32_t ignoredAnswerRequests = 0;  // REQUEST_DEV_DEP_MSG_IN dropped unseen
    uint32_t answerDelayMs = 0;          // an answer is ready this long after its request
    // The next answers are a header alone (TransferSize 0, EOM): the
    // instrument drops the response it would have sent.
    uint32_t emptyAnswers = 0;
    // An answer's end travels alone: the part that finishes a response goes
    // without EOM, and the next answer request gets a header-only transfer
    // (TransferSize 0) with EOM.
    bool endInEmptyPart = false;
    // While set, the Bulk-IN FIFO never runs dry: whenever it is empty, an
    // answer nobody asked for, of this many payload bytes (at most the last
    // request's TransferSize) with EOM, is queued. Its text is a count in
    // lines ("00000000\n00000001\n..."), running on across the parts.
    uint32_t floodPartBytes = 0;

    // USBTMC_status values answered instead of the computed ones, one each.
    std::deque<uint8_t> initiateAbortStatus;
    std::deque<uint8_t> checkAbortStatus;

    VanishPoint vanish = VanishPoint::Never;
    RequestMatch vanishRequest{};
    Milliseconds vanishAtMs = 0;
};

}  // namespace usbsim
