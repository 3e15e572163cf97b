/*
 * Takes records from non-paged pool and returns them there, both under the tag kPoolTag.
 */
#include "serial/tracked_request.h"

#include "frame/allocate_pool.h"

TrackedRequest* TrackedRequest::Allocate()
{
    return static_cast<TrackedRequest*>(AllocatePool(NonPagedPool, sizeof(TrackedRequest), kPoolTag, true));
}

void TrackedRequest::Free(TrackedRequest* tracked)
{
    ExFreePoolWithTag(tracked, kPoolTag);
}
