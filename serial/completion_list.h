// Requests finished while the port lock was held, completed after it has
// been released, oldest first. Their IoStatus was set by whoever finished
// them.
#pragma once

#include "platform/wdk.h"

class CompletionList {
public:
    CompletionList();

    // Taken inside the port lock by the paths that finish requests.
    void Append(PIRP irp);
    // With no port lock held, typically at DISPATCH_LEVEL or below.
    void CompleteDeferred();

private:
    // Guards entries; taken inside the port lock, a leaf lock.
    KSPIN_LOCK lock;
    LIST_ENTRY entries;  // through Tail.Overlay.ListEntry, oldest first
    // The number of entries, written under lock and read without it: a
    // CompleteDeferred that comes after an Append (the appender's own, or
    // one ordered after it by the port lock) sees it non-zero, so one that
    // sees zero has nothing of its own to complete and skips the lock.
    volatile LONG count;
};
