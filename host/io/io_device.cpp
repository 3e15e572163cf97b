// Device objects: creation with names, deletion that honours references,
// attachment into stacks. The device table (DeviceTableLock) guards names,
// attachment pointers, the driver's device list and the open-file counts.
#include "host/io/io.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace host::io {
namespace {

constexpr SHORT kIoTypeDevice = 3;
constexpr size_t kExtensionAlignment = 16;

struct DeviceTable {
    LeanLock lock;
    std::unordered_map<PDEVICE_OBJECT, DeviceRecord*> devices;  // until the memory goes
    ULONG nextAutomaticName = 0;
};

DeviceTable& Table()
{
    static DeviceTable* table = new DeviceTable;
    return *table;
}

size_t DeviceBlockSize(ULONG extensionSize)
{
    return (sizeof(DEVICE_OBJECT) + kExtensionAlignment - 1) / kExtensionAlignment * kExtensionAlignment +
           extensionSize;
}

std::string DriverNameOf(PDEVICE_OBJECT device)
{
    PDRIVER_OBJECT driver = device->DriverObject;
    return Utf8(std::u16string_view(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR)));
}

std::string ReportDevices()
{
    DeviceTable& table = Table();
    std::lock_guard guard(table.lock);
    std::string report;
    for (auto& [device, record] : table.devices) {
        const std::string name = record->name.empty() ? std::string("(unnamed)") : Utf8(record->name);
        char line[512];
        if (!record->deleted) {
            snprintf(line, sizeof line, "device object %p %s of %s, created by %s, not deleted\n",
                     static_cast<void*>(device), name.c_str(), DriverNameOf(device).c_str(),
                     SymbolName(record->creator).c_str());
        } else {
            snprintf(line, sizeof line, "device object %p of %s deleted with %lld references outstanding\n",
                     static_cast<void*>(device), DriverNameOf(device).c_str(),
                     static_cast<long long>(ObjectReferences(device)));
        }
        report += line;
    }
    return report;
}

void EnsureLeakReporter()
{
    static const bool registered = (RegisterLeakReporter("device objects", ReportDevices), true);
    (void)registered;
}

// The last reference is gone: the memory goes, and what the host tracked inside it.
void FreeDevice(PDEVICE_OBJECT device)
{
    DeviceRecord* record;
    {
        DeviceTable& table = Table();
        std::lock_guard guard(table.lock);
        auto it = table.devices.find(device);
        record = it->second;
        table.devices.erase(it);
    }
    const size_t size = DeviceBlockSize(record->extensionSize);
    PDRIVER_OBJECT driver = device->DriverObject;
    ForgetLocksIn(device, size);
    ForgetRemoveLocksIn(device, size);
    delete record;
    free(device);
    ObfDereferenceObject(driver);  // a device object keeps its driver object
}

bool NameTaken(DeviceTable& table, std::u16string_view name)
{
    for (auto& [device, record] : table.devices) {
        if (!record->name.empty() && EqualNoCase(record->name, name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

LeanLock& DeviceTableLock()
{
    return Table().lock;
}

DeviceRecord* RecordOf(PDEVICE_OBJECT device)
{
    DeviceTable& table = Table();
    std::lock_guard guard(table.lock);
    auto it = table.devices.find(device);
    return it == table.devices.end() ? nullptr : it->second;
}

std::vector<PDEVICE_OBJECT> AllDevices()
{
    DeviceTable& table = Table();
    std::lock_guard guard(table.lock);
    std::vector<PDEVICE_OBJECT> devices;
    for (auto& [device, record] : table.devices) {
        devices.push_back(device);
    }
    return devices;
}

size_t LiveDevices()
{
    std::lock_guard guard(DeviceTableLock());
    return Table().devices.size();
}

PDEVICE_OBJECT AttachedTop(PDEVICE_OBJECT device)
{
    while (device->AttachedDevice != nullptr) {
        device = device->AttachedDevice;
    }
    return device;
}

PDEVICE_OBJECT StackBottom(PDEVICE_OBJECT device)
{
    DeviceTable& table = Table();
    for (;;) {
        DeviceRecord* record = table.devices.at(device);
        if (record->lower == nullptr) {
            return device;
        }
        device = record->lower;
    }
}

PDEVICE_OBJECT TopOfStackReferenced(PDEVICE_OBJECT device)
{
    std::lock_guard guard(DeviceTableLock());
    PDEVICE_OBJECT top = AttachedTop(device);
    ObfReferenceObject(top);
    return top;
}

PDEVICE_OBJECT FindNamedDevice(std::u16string_view name)
{
    DeviceTable& table = Table();
    std::lock_guard guard(table.lock);
    for (auto& [device, record] : table.devices) {
        if (!record->name.empty() && EqualNoCase(record->name, name)) {
            ObfReferenceObject(device);
            return device;
        }
    }
    return nullptr;
}

NTSTATUS CreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING deviceName, DEVICE_TYPE type,
                      ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* result, const void* caller)
{
    EnsureLeakReporter();
    *result = nullptr;
    if (!IsRegisteredObject(driver, ObjectType::Driver)) {
        Violation("not a driver object", caller, "IoCreateDevice(%p)", static_cast<void*>(driver));
    }
    std::u16string name;
    if (deviceName != nullptr && deviceName->Length != 0) {
        name.assign(deviceName->Buffer, deviceName->Length / sizeof(WCHAR));
        if (name[0] != u'\\') {
            return STATUS_OBJECT_NAME_INVALID;
        }
    }

    DeviceTable& table = Table();
    std::unique_lock guard(table.lock);
    if (name.empty() && (characteristics & FILE_AUTOGENERATED_DEVICE_NAME)) {
        char automatic[32];
        snprintf(automatic, sizeof automatic, "\\Device\\%08x", table.nextAutomaticName++);
        name.assign(automatic, automatic + strlen(automatic));
    }
    if (!name.empty() && NameTaken(table, name)) {
        return STATUS_OBJECT_NAME_COLLISION;
    }

    const size_t size = DeviceBlockSize(extensionSize);
    auto device = static_cast<PDEVICE_OBJECT>(
        aligned_alloc(kExtensionAlignment, (size + kExtensionAlignment - 1) & ~(kExtensionAlignment - 1)));
    memset(device, 0, size);
    auto* record = new DeviceRecord;
    record->device = device;
    record->name = name;
    record->creator = caller;
    record->extensionSize = extensionSize;

    device->Type = kIoTypeDevice;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
    device->DriverObject = driver;
    device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = characteristics;
    device->DeviceType = type;
    device->StackSize = 1;
    device->DeviceExtension = extensionSize != 0 ? reinterpret_cast<char*>(device) + (size - extensionSize) : nullptr;
    device->DeviceObjectExtension = record;
    device->NextDevice = driver->DeviceObject;
    driver->DeviceObject = device;
    table.devices.emplace(device, record);
    guard.unlock();

    ObfReferenceObject(driver);
    RegisterObject(device, ObjectType::Device, Utf8(name).c_str(), [device] { FreeDevice(device); });
    *result = device;
    return STATUS_SUCCESS;
}

void DeleteDevice(PDEVICE_OBJECT device, const void* caller)
{
    DeviceRecord* record = RecordOf(device);
    if (record == nullptr) {
        Violation("not a device object", caller, "IoDeleteDevice(%p)", static_cast<void*>(device));
    }
    CheckLeavingStack(device, DeviceBlockSize(record->extensionSize), "IoDeleteDevice", caller);
    {
        std::unique_lock guard(DeviceTableLock());
        if (record->deleted) {
            guard.unlock();
            Violation("device object deleted twice", caller, "IoDeleteDevice(%p)", static_cast<void*>(device));
        }
        if (record->lower != nullptr) {
            PDEVICE_OBJECT lower = record->lower;
            guard.unlock();
            CheckOrCapture("device object deleted while attached", caller,
                           "IoDeleteDevice(%p): still attached to %p; IoDetachDevice first", static_cast<void*>(device),
                           static_cast<void*>(lower));
            guard.lock();
            if (record->lower != nullptr) {  // captured: take it out of the stack as detaching would
                record->lower->AttachedDevice = nullptr;
                record->lower = nullptr;
            }
        }
        record->deleted = true;
        record->name.clear();  // the name goes at once; the memory waits for the references
        PDRIVER_OBJECT driver = device->DriverObject;
        for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
            if (*link == device) {
                *link = device->NextDevice;
                break;
            }
        }
        device->NextDevice = nullptr;
    }
    DeleteObject(device);
}

}  // namespace host::io

using namespace host::io;

ZORV_EXTERN_C_BEGIN

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject)
{
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (host::ShouldFail("IoCreateDevice", &status)) {
        *DeviceObject = nullptr;
        return status;
    }
    return CreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType, DeviceCharacteristics, Exclusive,
                        DeviceObject, __builtin_return_address(0));
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    DeleteDevice(DeviceObject, __builtin_return_address(0));
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    if (host::ShouldFail("IoAttachDeviceToDeviceStack")) {
        return nullptr;
    }
    const void* caller = __builtin_return_address(0);
    DeviceRecord* source = RecordOf(SourceDevice);
    if (source == nullptr || RecordOf(TargetDevice) == nullptr) {
        host::Violation("not a device object", caller, "IoAttachDeviceToDeviceStack(%p, %p)",
                        static_cast<void*>(SourceDevice), static_cast<void*>(TargetDevice));
    }
    std::lock_guard guard(DeviceTableLock());
    PDEVICE_OBJECT top = AttachedTop(TargetDevice);
    if (static_cast<DeviceRecord*>(top->DeviceObjectExtension)->deleted) {
        return nullptr;  // the stack is going away
    }
    top->AttachedDevice = SourceDevice;
    source->lower = top;
    SourceDevice->StackSize = static_cast<CHAR>(top->StackSize + 1);
    if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement) {
        SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    }
    SourceDevice->SectorSize = top->SectorSize;
    return top;
}

VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    const void* caller = __builtin_return_address(0);
    if (RecordOf(TargetDevice) == nullptr) {
        host::Violation("not a device object", caller, "IoDetachDevice(%p)", static_cast<void*>(TargetDevice));
    }
    PDEVICE_OBJECT upper;
    size_t upperSize = 0;
    {
        std::lock_guard guard(DeviceTableLock());
        upper = TargetDevice->AttachedDevice;
        if (upper != nullptr) {
            upperSize = DeviceBlockSize(static_cast<DeviceRecord*>(upper->DeviceObjectExtension)->extensionSize);
        }
    }
    if (upper == nullptr) {
        return;
    }
    CheckLeavingStack(upper, upperSize, "IoDetachDevice", caller);
    std::lock_guard guard(DeviceTableLock());
    upper = TargetDevice->AttachedDevice;
    if (upper == nullptr) {
        return;
    }
    static_cast<DeviceRecord*>(upper->DeviceObjectExtension)->lower = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    return TopOfStackReferenced(DeviceObject);
}

ZORV_EXTERN_C_END
