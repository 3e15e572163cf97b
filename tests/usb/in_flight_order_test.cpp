// Reads complete in any order but leave the in-flight list only from its
// head: the order handed on is always the order of submission.
#include <gtest/gtest.h>

#include <vector>

#include "usb/in_flight_order.h"

namespace {

// Completes nodes in the order given and records what leaves the list, as
// the reader's completion does: only a completing head drains the list.
std::vector<int> Deliveries(int submitted, const std::vector<int>& completionOrder)
{
    std::vector<TransferNode> nodes(submitted);
    LIST_ENTRY inFlight;
    InitializeListHead(&inFlight);
    for (auto& node : nodes) {
        AppendInFlight(&inFlight, &node);
    }
    std::vector<int> delivered;
    for (int index : completionOrder) {
        TransferNode* node = &nodes[index];
        node->completed = true;
        if (IsInFlightHead(&inFlight, node)) {
            while (TransferNode* head = TakeCompletedHead(&inFlight)) {
                delivered.push_back(int(head - nodes.data()));
            }
        }
    }
    EXPECT_TRUE(IsListEmpty(&inFlight));
    return delivered;
}

TEST(InFlightOrder, DeliveredInSubmissionOrderWhateverTheCompletionOrder)
{
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1},
    };
    for (const auto& order : orders) {
        EXPECT_EQ(Deliveries(3, order), (std::vector<int>{0, 1, 2}));
    }
}

}  // namespace
