#include "tests/host/user/port_driver.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace usertest {

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

namespace {

std::u16string gNextPortName;  // the name AddDevice gives the next device
int gNextDeviceNumber = 0;

PortDevice* PortOf(PDEVICE_OBJECT device)
{
    return static_cast<PortDevice*>(device->DeviceExtension);
}

UNICODE_STRING Counted(const std::u16string& text)
{
    UNICODE_STRING s;
    s.Buffer = const_cast<PWSTR>(text.c_str());
    s.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s.MaximumLength = s.Length;
    return s;
}

// ---------------------------------------------------------------- waiting requests
void CancelWaiting(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PortDevice* port = PortOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&port->lock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&port->lock, irql);
    port->waitingCount--;
    Complete(irp, STATUS_CANCELLED);
}

}  // namespace

bool PendLocked(PortDevice* port, PIRP irp)
{
    IoSetCancelRoutine(irp, CancelWaiting);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        return false;
    }
    IoMarkIrpPending(irp);
    InsertTailList(&port->waiting, &irp->Tail.Overlay.ListEntry);
    port->waitingCount++;
    return true;
}

NTSTATUS Wait(PortDevice* port, PIRP irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&port->lock, &irql);
    const bool pending = PendLocked(port, irp);
    KeReleaseSpinLock(&port->lock, irql);
    return pending ? STATUS_PENDING : Complete(irp, STATUS_CANCELLED);
}

PIRP TakeWaiting(PortDevice* port, const std::function<bool(PIRP irp)>& match)
{
    for (PLIST_ENTRY entry = port->waiting.Flink; entry != &port->waiting;) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        entry = entry->Flink;
        if (!match(irp)) {
            continue;
        }
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
            InitializeListHead(&irp->Tail.Overlay.ListEntry);  // its cancel routine runs and completes it
            continue;
        }
        port->waitingCount--;
        return irp;
    }
    return nullptr;
}

bool IsRead(PIRP irp)
{
    return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ;
}

namespace {

// Moves readable bytes into the oldest waiting read; the read to complete, or null.
PIRP FillReadLocked(PortDevice* port, ULONG_PTR* moved)
{
    if (port->readable.empty()) {
        return nullptr;
    }
    PIRP irp = TakeWaiting(port, IsRead);
    if (irp == nullptr) {
        return nullptr;
    }
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    *moved = std::min<size_t>(length, port->readable.size());
    std::memcpy(irp->AssociatedIrp.SystemBuffer, port->readable.data(), *moved);
    port->readable.erase(port->readable.begin(), port->readable.begin() + static_cast<ptrdiff_t>(*moved));
    return irp;
}

// ---------------------------------------------------------------- requests
NTSTATUS Read(PortDevice* port, PIRP irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&port->lock, &irql);
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    if (port->readable.empty() || length == 0) {
        KeReleaseSpinLock(&port->lock, irql);
        return length == 0 ? Complete(irp, STATUS_SUCCESS) : Wait(port, irp);
    }
    const size_t moved = std::min<size_t>(length, port->readable.size());
    std::memcpy(irp->AssociatedIrp.SystemBuffer, port->readable.data(), moved);
    port->readable.erase(port->readable.begin(), port->readable.begin() + static_cast<ptrdiff_t>(moved));
    KeReleaseSpinLock(&port->lock, irql);
    return Complete(irp, STATUS_SUCCESS, moved);
}

NTSTATUS Write(PortDevice* port, PIRP irp)
{
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    const auto* bytes = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    KIRQL irql;
    KeAcquireSpinLock(&port->lock, &irql);
    port->written.insert(port->written.end(), bytes, bytes + length);
    KeReleaseSpinLock(&port->lock, irql);
    Complete(irp, STATUS_SUCCESS, length);
    port->Raise(SERIAL_EV_TXEMPTY);
    return STATUS_SUCCESS;
}

NTSTATUS DeviceControl(PortDevice* port, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_ZORV_ECHO:
    case IOCTL_ZORV_WRITE_ACCESS: return Complete(irp, STATUS_SUCCESS, in);
    case IOCTL_ZORV_STATUS: {
        if (in < sizeof(StatusRequest)) {
            return Complete(irp, STATUS_INVALID_PARAMETER);
        }
        StatusRequest request;
        std::memcpy(&request, buffer, sizeof request);
        std::memset(buffer, 0xAB, out);
        return Complete(irp, static_cast<NTSTATUS>(request.status), request.information);
    }
    case IOCTL_ZORV_PEND: return Wait(port, irp);
    case IOCTL_ZORV_DIRECT: {
        void* target = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute);
        const ULONG moved = std::min(in, out);
        std::memcpy(target, buffer, moved);
        return Complete(irp, STATUS_SUCCESS, moved);
    }
    default: return SerialControl(port, irp);
    }
}

// The file's waiting requests end with STATUS_CANCELLED.
NTSTATUS Cleanup(PortDevice* port, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    auto ofFile = [file](PIRP waiting) { return IoGetCurrentIrpStackLocation(waiting)->FileObject == file; };
    while (true) {
        KIRQL irql;
        KeAcquireSpinLock(&port->lock, &irql);
        PIRP waiting = TakeWaiting(port, ofFile);
        KeReleaseSpinLock(&port->lock, irql);
        if (waiting == nullptr) {
            break;
        }
        Complete(waiting, STATUS_CANCELLED);
    }
    port->cleanups++;
    return Complete(irp, STATUS_SUCCESS);
}

// ---------------------------------------------------------------- PnP
NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PortDevice* port, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
    IoCallDriver(port->lower, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// The COM name and the COM-port interface, as a serial driver registers them.
NTSTATUS Register(PortDevice* port)
{
    std::u16string link = u"\\DosDevices\\" + port->portName;
    UNICODE_STRING linkName = Counted(link);
    UNICODE_STRING deviceName = Counted(port->deviceName);
    NTSTATUS status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", port->deviceName.c_str(), REG_SZ,
                                   const_cast<char16_t*>(port->portName.c_str()),
                                   static_cast<ULONG>((port->portName.size() + 1) * sizeof(WCHAR)));
    if (NT_SUCCESS(status) && port->interfaceName.Buffer == nullptr) {
        status = IoRegisterDeviceInterface(port->pdo, &GUID_DEVINTERFACE_COMPORT, nullptr, &port->interfaceName);
    }
    if (NT_SUCCESS(status)) {
        status = IoSetDeviceInterfaceState(&port->interfaceName, TRUE);
    }
    port->registered = true;
    return status;
}

void Unregister(PortDevice* port)
{
    if (!port->registered) {
        return;
    }
    port->registered = false;
    std::u16string link = u"\\DosDevices\\" + port->portName;
    UNICODE_STRING linkName = Counted(link);
    IoDeleteSymbolicLink(&linkName);
    RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", port->deviceName.c_str());
    IoSetDeviceInterfaceState(&port->interfaceName, FALSE);
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PortDevice* port, PIRP irp)
{
    PDEVICE_OBJECT lower = port->lower;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(port, irp);
        if (NT_SUCCESS(status)) {
            status = Register(port);
        }
        return Complete(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        Unregister(port);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        Unregister(port);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        const NTSTATUS status = IoCallDriver(lower, irp);
        RtlFreeUnicodeString(&port->interfaceName);
        IoDetachDevice(lower);
        port->~PortDevice();
        IoDeleteDevice(device);
        return status;
    }
    default: break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// Every request but PnP, with its control input or write data as it arrived.
void Record(PortDevice* port, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Received received;
    received.major = stack->MajorFunction;
    const auto* bytes = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    ULONG inputLength = 0;
    if (received.major == IRP_MJ_DEVICE_CONTROL) {
        received.code = stack->Parameters.DeviceIoControl.IoControlCode;
        inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
        received.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    } else if (received.major == IRP_MJ_WRITE) {
        inputLength = stack->Parameters.Write.Length;
    } else if (received.major == IRP_MJ_READ) {
        received.outputLength = stack->Parameters.Read.Length;
    }
    if (bytes != nullptr && (received.code & 3) == METHOD_BUFFERED) {
        received.input.assign(bytes, bytes + inputLength);
    }
    KIRQL irql;
    KeAcquireSpinLock(&port->lock, &irql);
    port->received.push_back(std::move(received));
    KeReleaseSpinLock(&port->lock, irql);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PortDevice* port = PortOf(device);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_PNP) {
        Record(port, irp);
    }
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE: port->creates++; return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLEANUP: return Cleanup(port, irp);
    case IRP_MJ_CLOSE:
        port->closes++;
        KeSetEvent(&port->closed, IO_NO_INCREMENT, FALSE);
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_READ: return Read(port, irp);
    case IRP_MJ_WRITE: return Write(port, irp);
    case IRP_MJ_DEVICE_CONTROL: return DeviceControl(port, irp);
    case IRP_MJ_FLUSH_BUFFERS: return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_PNP: return Pnp(device, port, irp);
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    const std::u16string name = u"\\Device\\ZorvUser" + host::Utf16(std::to_string(gNextDeviceNumber++));
    UNICODE_STRING deviceName = Counted(name);
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(PortDevice), &deviceName, FILE_DEVICE_SERIAL_PORT, 0, TRUE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* port = new (device->DeviceExtension) PortDevice;
    port->self = device;
    port->pdo = pdo;
    port->deviceName = name;
    port->portName = gNextPortName;
    KeInitializeSpinLock(&port->lock);
    InitializeListHead(&port->waiting);
    KeInitializeEvent(&port->closed, SynchronizationEvent, FALSE);
    port->lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

}  // namespace

void PortDevice::Feed(const std::vector<uint8_t>& data)
{
    std::vector<std::pair<PIRP, ULONG_PTR>> done;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    readable.insert(readable.end(), data.begin(), data.end());
    ULONG_PTR moved = 0;
    while (PIRP irp = FillReadLocked(this, &moved)) {
        done.emplace_back(irp, moved);
    }
    KeReleaseSpinLock(&lock, irql);
    for (auto [irp, bytes] : done) {
        Complete(irp, STATUS_SUCCESS, bytes);
    }
    Raise(SERIAL_EV_RXCHAR);
}

std::vector<Received> PortDevice::TakeReceived()
{
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    std::vector<Received> taken = std::move(received);
    received.clear();
    KeReleaseSpinLock(&lock, irql);
    return taken;
}

NTSTATUS PortDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) {
        dispatch = Dispatch;
    }
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

void PortTest::SetUp()
{
    // Interface registrations stay in the registry, as on the platform; each test starts without any.
    host::ResetRegistry();
    host::ClearEventLog();
    gNextDeviceNumber = 0;
    ASSERT_EQ(host::LoadDriver({u"zorvusr", PortDriverEntry, {kHardwareId}}, &mDriver), STATUS_SUCCESS);
    mPdo = Plug(u"1", kPortName);
    mPort = Port(mPdo);
}

void PortTest::TearDown()
{
    EXPECT_EQ(host::OpenUserHandleCount(), 0u) << "a test left a user handle open";
    while (!mPlugged.empty()) {
        Unplug(mPlugged.back());
    }
    host::UnloadDriver(mDriver);
}

PDEVICE_OBJECT PortTest::Plug(std::u16string serial, std::u16string portName)
{
    gNextPortName = std::move(portName);
    host::DevNodeDescription description;
    description.instancePath = std::u16string(kHardwareId) + u"\\" + serial;
    description.hardwareIds = {kHardwareId};
    host::Arrival arrival;
    PDEVICE_OBJECT pdo = host::PlugDevice(description, std::make_shared<host::TestPdo>(), &arrival);
    EXPECT_EQ(arrival, host::Arrival::Started);
    mPlugged.push_back(pdo);
    return pdo;
}

void PortTest::Unplug(PDEVICE_OBJECT pdo)
{
    mPlugged.erase(std::find(mPlugged.begin(), mPlugged.end(), pdo));
    host::Unplug(pdo);
}

PortDevice* PortTest::Port(PDEVICE_OBJECT pdo)
{
    return PortOf(pdo->AttachedDevice);
}

HANDLE PortTest::Open(DWORD flags, std::u16string_view path)
{
    std::u16string name(path);
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    return handle;
}

void SleepMs(int milliseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -10000LL * milliseconds;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace usertest
