// Bus relations: a stack that is a bus to devices of its own (the generic
// parent of a composite USB device) reports their PDOs when the PnP manager
// asks (IRP_MN_QUERY_DEVICE_RELATIONS, BusRelations). The PnP manager keeps
// each reported PDO referenced as a child of the reporting one until the
// parent's removal, starts it as any device, and keeps the order a device
// tree needs: children leave before their parent, and a parent is removed
// only once every child is.
#include "host/io/io.h"
#include "host/pnp/devnode.h"

#include <algorithm>

namespace host::io {
namespace {

std::vector<PDEVICE_OBJECT> ChildrenOf(PDEVICE_OBJECT pdo)
{
    DeviceRecord* record = RecordOf(pdo);
    std::lock_guard guard(DeviceTableLock());
    return record != nullptr ? record->children : std::vector<PDEVICE_OBJECT>{};
}

// The stack's answer: the PDOs it reports, each referenced by the reporter
// (the platform's rule), or none.
std::vector<PDEVICE_OBJECT> QueryBusRelationsLocked(PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT top = TopOfStackReferenced(pdo);
    PIRP irp = BuildIrp(top, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS, STATUS_NOT_SUPPORTED);
    IoGetNextIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type = BusRelations;
    const NTSTATUS status = CallAndWait(top, irp);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    FreeIrp(irp);
    ObfDereferenceObject(top);
    std::vector<PDEVICE_OBJECT> reported;
    if (NT_SUCCESS(status) && relations != nullptr) {
        reported.assign(relations->Objects, relations->Objects + relations->Count);
        ExFreePool(relations);
    }
    return reported;
}

std::string Lines(const char* label, const std::vector<std::u16string>& ids, const std::string& indent)
{
    std::string text;
    for (const std::u16string& id : ids) {
        text += indent + label + Utf8(id) + "\n";
    }
    return text;
}

std::string ServiceOf(PDEVICE_OBJECT pdo)
{
    std::lock_guard guard(DeviceTableLock());
    PDEVICE_OBJECT above = pdo->AttachedDevice;
    if (above == nullptr) {
        return "";
    }
    // The function driver is the one attached right above the PDO here.
    const UNICODE_STRING& name = above->DriverObject->DriverName;
    std::u16string text(reinterpret_cast<const char16_t*>(name.Buffer), name.Length / sizeof(WCHAR));
    const size_t slash = text.rfind(u'\\');
    return Utf8(slash == std::u16string::npos ? text : text.substr(slash + 1));
}

void TreeText(PDEVICE_OBJECT pdo, const std::string& indent, std::string* text)
{
    const DevNode* node = PdoDevNode(pdo);
    if (node == nullptr || IsRemoved(pdo)) {
        return;
    }
    *text += indent + Utf8(DevNodeInstancePath(node)) + "\n";
    const std::string inner = indent + "  ";
    *text += Lines("hardware ", DevNodeHardwareIds(node), inner);
    *text += Lines("compatible ", DevNodeCompatibleIds(node), inner);
    if (const std::string service = ServiceOf(pdo); !service.empty()) {
        *text += inner + "service " + service + "\n";
    }
    for (PDEVICE_OBJECT child : ChildrenOf(pdo)) {
        TreeText(child, inner, text);
    }
}

}  // namespace

void ReportRelationsLocked(PDEVICE_OBJECT pdo)
{
    DeviceRecord* record = RecordOf(pdo);
    {
        std::lock_guard guard(DeviceTableLock());
        if (!record->relationsInvalid) {
            return;
        }
        record->relationsInvalid = false;
    }
    const std::vector<PDEVICE_OBJECT> reported = QueryBusRelationsLocked(pdo);
    std::vector<PDEVICE_OBJECT> added;
    std::vector<PDEVICE_OBJECT> missing;
    {
        std::lock_guard guard(DeviceTableLock());
        for (PDEVICE_OBJECT child : reported) {
            if (std::find(record->children.begin(), record->children.end(), child) != record->children.end()) {
                ObfDereferenceObject(child);  // known: the reference kept since its first report serves
                continue;
            }
            record->children.push_back(child);  // the reporter's reference becomes the manager's
            auto* childRecord = static_cast<DeviceRecord*>(child->DeviceObjectExtension);
            childRecord->parent = pdo;
            childRecord->reported = true;
            added.push_back(child);
        }
        for (PDEVICE_OBJECT child : record->children) {
            auto* childRecord = static_cast<DeviceRecord*>(child->DeviceObjectExtension);
            if (std::find(reported.begin(), reported.end(), child) == reported.end() &&
                childRecord->pnpState != PnpState::Removed) {
                missing.push_back(child);
            }
        }
    }
    for (PDEVICE_OBJECT child : missing) {
        UnplugLocked(child);  // the parent no longer sees that device
    }
    for (PDEVICE_OBJECT child : added) {
        if (PnpStateOf(RecordOf(child)) == PnpState::Present) {
            StartDevice(child);
        }
    }
}

bool ReadyForRemovalLocked(PDEVICE_OBJECT pdo)
{
    if (StackHasOpenFiles(pdo)) {
        return false;
    }
    const std::vector<PDEVICE_OBJECT> children = ChildrenOf(pdo);
    return std::all_of(children.begin(), children.end(),
                       [](PDEVICE_OBJECT child) { return PnpStateOf(RecordOf(child)) == PnpState::Removed; });
}

void ChildRemovedLocked(PDEVICE_OBJECT child)
{
    PDEVICE_OBJECT parent;
    {
        std::lock_guard guard(DeviceTableLock());
        parent = static_cast<DeviceRecord*>(child->DeviceObjectExtension)->parent;
    }
    if (parent != nullptr) {
        DeviceRecord* record = RecordOf(parent);
        if (PnpStateOf(record) == PnpState::SurpriseRemoved && ReadyForRemovalLocked(parent)) {
            RemoveLocked(parent, record);
        }
    }
}

void RemoveChildrenLocked(PDEVICE_OBJECT pdo)
{
    DeviceRecord* record = RecordOf(pdo);
    std::vector<PDEVICE_OBJECT> children;
    {
        std::lock_guard guard(DeviceTableLock());
        children.swap(record->children);
        for (PDEVICE_OBJECT child : children) {
            auto* childRecord = static_cast<DeviceRecord*>(child->DeviceObjectExtension);
            childRecord->parent = nullptr;  // the parent is going: nothing waits for this child any more
            childRecord->plugged = false;   // and nothing reports it
        }
    }
    for (PDEVICE_OBJECT child : children) {
        if (PnpStateOf(RecordOf(child)) != PnpState::Removed) {
            RemoveLocked(child, RecordOf(child));
        }
        ObfDereferenceObject(child);
    }
}

bool SubtreeHasOpenFiles(PDEVICE_OBJECT pdo)
{
    if (StackHasOpenFiles(pdo)) {
        return true;
    }
    const std::vector<PDEVICE_OBJECT> children = ChildrenOf(pdo);
    return std::any_of(children.begin(), children.end(), SubtreeHasOpenFiles);
}

}  // namespace host::io

namespace host {

using namespace host::io;

void InvalidateBusRelations(PDEVICE_OBJECT pdo)
{
    {
        std::lock_guard guard(DeviceTableLock());
        static_cast<DeviceRecord*>(pdo->DeviceObjectExtension)->relationsInvalid = true;
    }
    if (PnpLockHeldHere()) {
        return;  // the operation running on this thread asks the stack at its end
    }
    ObfReferenceObject(pdo);
    QueueIoWork([pdo] {
        LockPnp();
        if (PnpStateOf(RecordOf(pdo)) == PnpState::Started) {
            ReportRelationsLocked(pdo);
        }
        UnlockPnp();
        ObfDereferenceObject(pdo);
    });
}

PDEVICE_OBJECT ParentPdo(PDEVICE_OBJECT pdo)
{
    DeviceRecord* record = RecordOf(pdo);
    std::lock_guard guard(DeviceTableLock());
    return record != nullptr ? record->parent : nullptr;
}

std::vector<PDEVICE_OBJECT> ChildPdos(PDEVICE_OBJECT pdo)
{
    return ChildrenOf(pdo);
}

std::string DeviceTreeText()
{
    std::vector<std::pair<std::u16string, PDEVICE_OBJECT>> roots;
    for (PDEVICE_OBJECT device : AllDevices()) {
        DeviceRecord* record = RecordOf(device);
        bool root;
        {
            std::lock_guard guard(DeviceTableLock());
            root = record != nullptr && record->bus != nullptr && record->parent == nullptr && !record->deleted;
        }
        if (root && PdoDevNode(device) != nullptr) {
            roots.emplace_back(DevNodeInstancePath(PdoDevNode(device)), device);
        }
    }
    std::sort(roots.begin(), roots.end());
    std::string text;
    for (const auto& [path, device] : roots) {
        TreeText(device, "", &text);
    }
    return text;
}

}  // namespace host
