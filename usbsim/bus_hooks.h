// Planned outcomes: a test picks the n-th request of a kind (counted from
// when the plan is made) and gives it a pair of statuses, without sending it
// to the device and without halting its pipe, or a short length (the device
// is asked, but what comes back is cut to that many bytes), or no answer at
// all, or the device's departure. Pure logic; the
// bus consults it once per submitted request, under its own lock.
#pragma once

#include "usbsim/bus_status.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace usbsim {

// What a plan matches: a URB function, and optionally the pipe's endpoint
// address (transfers, pipe requests) or the descriptor type (descriptor
// requests).
struct RequestKind {
    USHORT function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    std::optional<uint8_t> endpoint;
    std::optional<uint8_t> descriptorType;
};

// The facts of one submitted request that a kind is matched against.
struct RequestFacts {
    USHORT function = 0;
    std::optional<uint8_t> endpoint;
    std::optional<uint8_t> descriptorType;
};

struct PlannedOutcome {
    std::optional<UrbStatuses> statuses;  // completes the request with these, unsent
    std::optional<ULONG> shortLength;     // at most this many bytes come back
    bool unanswered = false;              // never answered: outstanding until cancelled or the device goes
    bool vanish = false;                  // the device leaves the bus as the request arrives
};

class OutcomePlans {
public:
    // nth is 1-based: 1 is the next request of the kind.
    void Add(const RequestKind& kind, uint32_t nth, const PlannedOutcome& outcome);
    // Counts the request against every plan; the first plan whose turn it is
    // gives the outcome, and every plan whose turn it is is used up.
    std::optional<PlannedOutcome> Take(const RequestFacts& request);
    size_t Pending() const { return mPlans.size(); }
    void Clear() { mPlans.clear(); }

private:
    struct Plan {
        RequestKind kind;
        uint32_t remaining;  // matching requests still to pass, this one included
        PlannedOutcome outcome;
    };
    static bool Matches(const RequestKind& kind, const RequestFacts& request);
    std::vector<Plan> mPlans;
};

}  // namespace usbsim
