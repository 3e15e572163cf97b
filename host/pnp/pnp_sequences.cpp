// The PnP manager's sequences on a started stack beyond arrival and
// unplugging: rebalance, the cancelled stop, disable and the cancelled
// disable. Each runs under the PnP lock, so no other PnP operation sees the
// stack between its requests.
#include "host/io/io.h"

namespace host::io {
namespace {

// A query and, when a driver refused it, its cancel: the platform tells the
// stack that the change it asked about is off.
NTSTATUS QueryOrCancelLocked(PDEVICE_OBJECT pdo, UCHAR query, UCHAR cancel)
{
    const NTSTATUS status = SendPnpLocked(pdo, query, {});
    if (!NT_SUCCESS(status)) {
        SendPnpLocked(pdo, cancel, {});
    }
    return status;
}

template <class Sequence>
PnpResult OnStartedStack(PDEVICE_OBJECT pdo, Sequence sequence)
{
    DeviceRecord* record = RecordOf(pdo);
    LockPnp();
    PnpResult result;
    if (PnpStateOf(record) == PnpState::Started) {
        result = sequence(record);
    }
    UnlockPnp();
    return result;
}

// A query that succeeds and is then taken back, as when another device of
// the same operation refuses.
PnpResult QueryThenCancel(PDEVICE_OBJECT pdo, UCHAR query, UCHAR cancel)
{
    return OnStartedStack(pdo, [&](DeviceRecord*) -> PnpResult {
        const NTSTATUS queried = QueryOrCancelLocked(pdo, query, cancel);
        if (!NT_SUCCESS(queried)) {
            return {PnpOutcome::Vetoed, queried};
        }
        return {PnpOutcome::Done, SendPnpLocked(pdo, cancel, {})};
    });
}

}  // namespace
}  // namespace host::io

namespace host {

using namespace host::io;

PnpResult Rebalance(PDEVICE_OBJECT pdo)
{
    return OnStartedStack(pdo, [&](DeviceRecord* record) -> PnpResult {
        const NTSTATUS query = QueryOrCancelLocked(pdo, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE);
        if (!NT_SUCCESS(query)) {
            return {PnpOutcome::Vetoed, query};
        }
        SendPnpLocked(pdo, IRP_MN_STOP_DEVICE, {});
        if (!StartStackLocked(pdo, record)) {
            return {PnpOutcome::StartFailed, DevNodeFailure(record->node)};
        }
        ReportRelationsLocked(pdo);
        return {PnpOutcome::Done, STATUS_SUCCESS};
    });
}

PnpResult CancelledStop(PDEVICE_OBJECT pdo)
{
    return QueryThenCancel(pdo, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE);
}

PnpResult Disable(PDEVICE_OBJECT pdo)
{
    return OnStartedStack(pdo, [&](DeviceRecord* record) -> PnpResult {
        const NTSTATUS query = QueryOrCancelLocked(pdo, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE);
        if (!NT_SUCCESS(query)) {
            return {PnpOutcome::Vetoed, query};
        }
        // The platform asks the stack first, then refuses a device with an
        // open handle, and takes the query back.
        if (SubtreeHasOpenFiles(pdo)) {
            SendPnpLocked(pdo, IRP_MN_CANCEL_REMOVE_DEVICE, {});
            return {PnpOutcome::VetoedOutstandingOpen, STATUS_SUCCESS};
        }
        RemoveLocked(pdo, record);
        return {PnpOutcome::Done, STATUS_SUCCESS};
    });
}

PnpResult CancelledDisable(PDEVICE_OBJECT pdo)
{
    return QueryThenCancel(pdo, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE);
}

}  // namespace host
