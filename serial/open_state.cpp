#include "serial/open_state.h"

OpenState::OpenState(TimedQueueOwner& owner, ULONG lineState) : owner(owner), lineState(lineState) {}

OpenState::~OpenState() = default;

bool OpenState::AllocateRings()
{
    const bool transmit = txRing.Allocate(settings.txQueueSize);
    const bool receive = rxRing.Allocate(settings.rxQueueSize);
    return transmit && receive;
}

void OpenState::EnableTimers()
{
    readQueue.EnableTimers();
    writeQueue.EnableTimers();
}

void OpenState::DisableTimers()
{
    writeQueue.DisableTimers();
    readQueue.DisableTimers();
}

void OpenState::CancelRequests()
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&owner.PortLock());
    writeQueue.CancelAll();
    readQueue.CancelAll();
    KeReleaseSpinLock(&owner.PortLock(), irql);
}
