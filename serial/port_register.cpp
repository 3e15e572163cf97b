// The port's options from the hardware key, its static device object, and
// how it makes itself visible: the COM name (a \DosDevices link and a
// SERIALCOMM value), the COM port interface and an optional configured one.
// PASSIVE_LEVEL, on the function device's PnP paths, which serialise them.
#include "frame/event_log.h"
#include "frame/registry_params.h"
#include "frame/trace.h"
#include "frame/wide_format.h"
#include "serial/port_list.h"
#include "serial/serial_port.h"

namespace {

constexpr WCHAR kSerialCommKey[] = WIDE("SERIALCOMM");

// Sets a counted string's length from the zero-terminated text in its buffer.
void SetLengthFromText(UNICODE_STRING* text)
{
    USHORT n = 0;
    const USHORT capacity = text->MaximumLength / sizeof(WCHAR);
    while (n < capacity && text->Buffer[n] != 0) {
        n++;
    }
    text->Length = n * sizeof(WCHAR);
}

bool HasName(const UNICODE_STRING& name)
{
    return name.Buffer != nullptr && name.Length != 0;
}

}  // namespace

NTSTATUS SerialPort::ConfigurePort(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice)
{
    HANDLE key = nullptr;
    if (NT_SUCCESS(OpenDeviceKey(&key, physicalDevice, KEY_ALL_ACCESS))) {
        // Results are not examined: a number that cannot be read is 0 (and
        // written back), a string that cannot be read stays empty.
        ReadStringValue(key, WIDE("PortName"), portName, kPortNameChars);
        ReadStringValue(key, WIDE("DriverUserInterfaceGuid"), interfaceGuidText, kInterfaceGuidChars);
        ReadStringValue(key, WIDE("DeviceObjectName"), deviceObjectName, kDeviceObjectNameChars);
        ReadDwordValue(key, WIDE("DefaultLineState"), &DefaultLineState, 0);
        ReadDwordValue(key, WIDE("IgnorePurgeTxClear"), &IgnorePurgeTxClear, 0);
        ReadDwordValue(key, WIDE("StaticDeviceObject"), &StaticDeviceObject, 0);
        ReadDwordValue(key, WIDE("DisConWriteMode"), &DisConWriteMode, 0);
        ReadDwordValue(key, WIDE("ClearRtsDtrOnClose"), &ClearRtsDtrOnClose, 0);
        ReadDwordValue(key, WIDE("UseCtsDsrFlowControl"), &UseCtsDsrFlowControl, 0);
        ReadDwordValue(key, WIDE("WaitOnClose"), &WaitOnClose, 0);
        ReadDwordValue(key, WIDE("DisableComLink"), &DisableComLink, 0);
        ZwClose(key);
    }
    if (IsStatic()) {
        const NTSTATUS status = CreatePortDeviceObject();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Taken now, so that a last close can always hand the port's
        // deletion to a worker thread.
        closeWorkItem = IoAllocateWorkItem(portDevice);
        if (closeWorkItem == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    InsertPort(driver, this);
    return STATUS_SUCCESS;
}

// The static port's own named device object: the first free number of its base.
NTSTATUS SerialPort::CreatePortDeviceObject()
{
    PCWSTR base = deviceObjectName[0] != 0 ? deviceObjectName : kDeviceNamePrefix;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG number = 0; number < kDeviceNumbers; number++) {
        RtlZeroMemory(deviceName.Buffer, deviceName.MaximumLength);
        FormatWide(deviceName.Buffer, deviceName.MaximumLength / sizeof(WCHAR), WIDE("%s%s%d"), WIDE("\\Device\\"),
                   base, number);
        SetLengthFromText(&deviceName);
        status = CreateDeviceObject(&deviceName);
        if (NT_SUCCESS(status)) {
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        deviceName.Length = 0;
        return status;
    }
    portDevice = mDeviceObject;
    portDevice->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    portDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS SerialPort::RegisterPort()
{
    const NTSTATUS status = RegisterSteps();
    if (!NT_SUCCESS(status)) {
        UnregisterPort();
    }
    return status;
}

NTSTATUS SerialPort::RegisterSteps()
{
    NTSTATUS status = STATUS_SUCCESS;
    if (DisableComLink == 0) {
        status = RegisterComName();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    PDEVICE_OBJECT physicalDevice = lowerLink->physicalDevice;
    if (!HasName(comPortInterface)) {
        status = IoRegisterDeviceInterface(physicalDevice, &GUID_DEVINTERFACE_COMPORT, nullptr, &comPortInterface);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // A configured class that is no GUID in brace form means no extra
    // interface, and is no error.
    GUID userGuid;
    UNICODE_STRING guidText;
    RtlInitUnicodeString(&guidText, interfaceGuidText);
    if (guidText.Length != 0 && NT_SUCCESS(RtlGUIDFromString(&guidText, &userGuid)) && !HasName(userInterface)) {
        status = IoRegisterDeviceInterface(physicalDevice, &userGuid, nullptr, &userInterface);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (HasName(userInterface) && !userInterfaceEnabled) {
        status = IoSetDeviceInterfaceState(&userInterface, TRUE);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        userInterfaceEnabled = true;
    }
    if (!HasName(comPortInterface)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!comPortInterfaceEnabled) {
        status = IoSetDeviceInterfaceState(&comPortInterface, TRUE);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        comPortInterfaceEnabled = true;
    }
    return STATUS_SUCCESS;
}

// "PortName" is read again at every start, so a name changed in the
// device manager takes effect at the next start.
NTSTATUS SerialPort::RegisterComName()
{
    TmcLink* active = link;
    if (active == nullptr || active->QueryPortName(portName, sizeof portName) == nullptr) {
        HANDLE key = nullptr;
        NTSTATUS status = OpenDeviceKey(&key, lowerLink->physicalDevice, KEY_READ);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        RtlZeroMemory(portName, sizeof portName);
        status = ReadStringValue(key, WIDE("PortName"), portName, kPortNameChars);
        ZwClose(key);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // A link a stop could not delete goes before the name is formed again,
    // which may differ; while it stays, the name is not linked anew.
    NTSTATUS status = DeleteComLink();
    if (!NT_SUCCESS(status)) {
        WriteEventLogEntry(portDevice, kSymbolicLinkFailedText, status);
        return status;
    }
    RtlZeroMemory(dosDeviceName.Buffer, dosDeviceName.MaximumLength);
    FormatWide(dosDeviceName.Buffer, dosDeviceName.MaximumLength / sizeof(WCHAR), WIDE("%s%s"), WIDE("\\DosDevices\\"),
               portName);
    SetLengthFromText(&dosDeviceName);
    status = IoCreateSymbolicLink(&dosDeviceName, &deviceName);
    if (!NT_SUCCESS(status)) {
        WriteEventLogEntry(portDevice, kSymbolicLinkFailedText, status);
        return status;
    }
    symbolicLinkCreated = true;
    ULONG nameChars = 0;
    while (nameChars < kPortNameChars && portName[nameChars] != 0) {
        nameChars++;
    }
    status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, kSerialCommKey, deviceName.Buffer, REG_SZ, portName,
                                   nameChars * sizeof(WCHAR) + sizeof(WCHAR));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    serialCommWritten = true;
    return STATUS_SUCCESS;
}

// A delete the platform refuses leaves the link, and symbolicLinkCreated
// with it: the next start and the port's deletion try again, so that the
// COM name neither stays taken nor outlives the port.
NTSTATUS SerialPort::DeleteComLink()
{
    if (!symbolicLinkCreated) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = IoDeleteSymbolicLink(&dosDeviceName);
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) {
        ZORV_TRACE("serial", "COM name link not deleted: status 0x%08x", static_cast<unsigned>(status));
        return status;
    }
    symbolicLinkCreated = false;
    return STATUS_SUCCESS;
}

void SerialPort::UnregisterPort()
{
    (void)DeleteComLink();
    if (serialCommWritten) {
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, kSerialCommKey, deviceName.Buffer);
        serialCommWritten = false;
    }
    if (HasName(comPortInterface) && comPortInterfaceEnabled &&
        NT_SUCCESS(IoSetDeviceInterfaceState(&comPortInterface, FALSE))) {
        comPortInterfaceEnabled = false;
    }
    if (HasName(userInterface) && userInterfaceEnabled &&
        NT_SUCCESS(IoSetDeviceInterfaceState(&userInterface, FALSE))) {
        userInterfaceEnabled = false;
    }
}
