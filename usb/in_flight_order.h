// A reader's in-flight list: nodes in submission order, handed on only from
// the head, so a read that completes early waits for the ones submitted
// before it. Pure list logic; the reader holds linkLock around every call.
#pragma once

#include "usb/transfer_pool.h"

inline void AppendInFlight(PLIST_ENTRY inFlight, TransferNode* node)
{
    node->completed = false;
    InsertTailList(inFlight, &node->link);
}

inline bool IsInFlightHead(const LIST_ENTRY* inFlight, const TransferNode* node)
{
    return inFlight->Flink == &node->link;
}

// Removes and returns the head when its transfer has completed, else null.
inline TransferNode* TakeCompletedHead(PLIST_ENTRY inFlight)
{
    if (IsListEmpty(inFlight)) {
        return nullptr;
    }
    TransferNode* head = CONTAINING_RECORD(inFlight->Flink, TransferNode, link);
    if (!head->completed) {
        return nullptr;
    }
    RemoveEntryList(&head->link);
    InitializeListHead(&head->link);
    return head;
}
