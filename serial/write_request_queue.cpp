#include "serial/write_request_queue.h"

#include "serial/serial_timeouts.h"

WriteRequestQueue::WriteRequestQueue(TimedQueueOwner& owner, SerialSettings& settings, RingBuffer& transmitRing)
    : TimedRequestQueue(owner, settings, transmitRing, kWriteQueue)
{}

ULONG WriteRequestQueue::RequestLength(PIRP request)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request);
    switch (stack->MajorFunction) {
    case IRP_MJ_WRITE: return stack->Parameters.Write.Length;
    case IRP_MJ_DEVICE_CONTROL:  // the immediate character: one byte, whatever the input's length
        return stack->Parameters.DeviceIoControl.InputBufferLength != 0 ? 1 : 0;
    default: return 0;
    }
}

ULONG WriteRequestQueue::TotalTimeout(ULONG length)
{
    if (owner.PretendsToSend()) {
        return SimulatedTransmitTime(settings.baudRate, length);
    }
    return WriteTotalTimeout(settings.Timeouts(), length);
}

ULONG WriteRequestQueue::FillRingFromHeadWrite()
{
    TrackedRequest* head = Head();
    if (head == nullptr) {
        return 0;
    }
    // Put may take fewer bytes than offered, so done and cursor advance by its result. Unlink
    // comes before Finish, and head is not touched after it.
    const ULONG moved = ring.Put(head->cursor, head->length - head->done);
    head->done += moved;
    head->cursor += moved;
    if (head->done == head->length) {
        Unlink(head);
        Finish(head, STATUS_SUCCESS);
    }
    return moved;
}
