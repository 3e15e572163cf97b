#include "tests/support/link_demo.h"

#include "frame/allocate_pool.h"

#include <algorithm>
#include <new>

namespace testsupport {

namespace {

constexpr int64_t kPollIntervalMs = 1;
// A wait for a report also looks this often, for a condition that comes
// true without one (the link stopped).
constexpr int64_t kReportPollMs = 10;
constexpr int64_t k100nsPerMs = 10000;

// The device extension of each device the demonstration driver adds.
struct DemoExtension {
    LowerDeviceLink link;
};

// One demonstration driver is loaded at a time (the host matches a driver
// by the IDs it serves, so a second one for the same IDs would never run).
DemoDeviceControl gDeviceControl;

DemoExtension* ExtensionOf(PDEVICE_OBJECT fdo)
{
    return static_cast<DemoExtension*>(fdo->DeviceExtension);
}

NTSTATUS PassDown(PDEVICE_OBJECT fdo, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(ExtensionOf(fdo)->link.nextLowerDevice, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SURPRISE_REMOVAL) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    if (minor != IRP_MN_REMOVE_DEVICE) {
        return PassDown(fdo, irp);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    PDEVICE_OBJECT lower = ExtensionOf(fdo)->link.nextLowerDevice;
    const NTSTATUS status = PassDown(fdo, irp);
    IoDetachDevice(lower);
    ExtensionOf(fdo)->~DemoExtension();
    IoDeleteDevice(fdo);
    return status;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ExtensionOf(fdo)->link.nextLowerDevice, irp);
}

NTSTATUS CompleteEmpty(PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchFile(PDEVICE_OBJECT, PIRP irp)
{
    return CompleteEmpty(irp);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp)
{
    return gDeviceControl ? gDeviceControl(irp) : CompleteEmpty(irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    const NTSTATUS status = IoCreateDevice(driver, sizeof(DemoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    DemoExtension* extension = new (fdo->DeviceExtension) DemoExtension;
    extension->link.physicalDevice = pdo;
    extension->link.nextLowerDevice = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS DemoDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // The link reads the platform's version for its requests, as the
    // product's DriverEntry records it.
    RecordOsVersion();
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchFile;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchFile;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchFile;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    return STATUS_SUCCESS;
}

void SleepMs(int64_t ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * k100nsPerMs;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace

NTSTATUS LoadDemoDriver(std::u16string_view serviceName, const std::vector<std::u16string>& ids, PDRIVER_OBJECT* driver,
                        DemoDeviceControl deviceControl)
{
    gDeviceControl = std::move(deviceControl);
    host::DriverImage image;
    image.name = serviceName;
    image.entry = DemoDriverEntry;
    image.ids = ids;
    return host::LoadDriver(image, driver);
}

PDEVICE_OBJECT DemoFunctionDevice(PDEVICE_OBJECT pdo)
{
    if (pdo == nullptr || pdo->AttachedDevice == nullptr) {
        return nullptr;
    }
    PDEVICE_OBJECT above = pdo->AttachedDevice;
    return above->DriverObject->MajorFunction[IRP_MJ_PNP] == DispatchPnp ? above : nullptr;
}

LowerDeviceLink* DemoLowerLink(PDEVICE_OBJECT functionDevice)
{
    return &ExtensionOf(functionDevice)->link;
}

// ---------------------------------------------------------------- LinkDemo

LinkDemo::LinkDemo(usbsim::TmcDeviceConfig config, const std::function<void()>& beforePlug,
                   const usbsim::PlugOptions& plug)
{
    if (!NT_SUCCESS(LoadDemoDriver(u"zorvdemo", {usbsim::kDemoInstrumentId}, &mDriver))) {
        mDriver = nullptr;
        return;
    }
    if (beforePlug) {
        beforePlug();
    }
    bus = std::make_unique<usbsim::UsbBus>();
    device = std::make_shared<usbsim::TmcDevice>(std::move(config));
    plugged = bus->Plug(device, plug);
    functionDevice = DemoFunctionDevice(plugged.pdo);
    if (plugged.arrival != host::Arrival::Started || functionDevice == nullptr) {
        return;
    }
    lowerLink = DemoLowerLink(functionDevice);
    link = new (NonPagedPool, TmcLink::kPoolTag) TmcLink;
    if (link == nullptr) {
        return;
    }
    link->Bind(lowerLink, &listener, functionDevice);
}

LinkDemo::~LinkDemo()
{
    if (started) {
        StopLink();
    }
    delete link;
    if (bus != nullptr && plugged.port != nullptr) {
        bus->Unplug(plugged);
    }
    bus.reset();
    if (mDriver != nullptr) {
        host::UnloadDriver(mDriver);
    }
}

NTSTATUS LinkDemo::StartLink()
{
    const NTSTATUS status = link->Start();
    started = NT_SUCCESS(status);
    return status;
}

NTSTATUS LinkDemo::Open()
{
    NTSTATUS status = StartLink();
    if (NT_SUCCESS(status)) {
        status = link->StartStreams(true);
    }
    return status;
}

void LinkDemo::StopLink(bool unconfigure)
{
    link->Stop(unconfigure);
    started = false;
}

bool LinkDemo::WaitFor(const std::function<bool()>& done, int64_t limitMs)
{
    const int64_t deadline = host::Now() + limitMs * k100nsPerMs;
    while (!done()) {
        if (host::Now() >= deadline) {
            return false;
        }
        SleepMs(kPollIntervalMs);
    }
    return true;
}

bool LinkDemo::WaitForReport(const std::function<bool()>& done, int64_t limitMs)
{
    const int64_t deadline = host::Now() + limitMs * k100nsPerMs;
    while (!done()) {
        const int64_t now = host::Now();
        if (now >= deadline) {
            return false;
        }
        LARGE_INTEGER timeout;
        timeout.QuadPart = -std::min(deadline - now, kReportPollMs * k100nsPerMs);
        KeWaitForSingleObject(&listener.reported, Executive, KernelMode, FALSE, &timeout);
    }
    return true;
}

bool LinkDemo::Send(std::string_view text, int64_t limitMs)
{
    for (char c : text) {
        if (!WaitForReport([&] { return link->CanTransmit(); }, limitMs)) {
            return false;
        }
        ULONG space = 0;
        PUCHAR next = link->GetTransmitBuffer(&space);
        if (next == nullptr || space == 0) {
            return false;
        }
        *next = static_cast<UCHAR>(c);
        link->CommitTransmit(1, true);
    }
    return true;
}

bool LinkDemo::Receive(std::string* received, const std::function<bool(const std::string&)>& done, int64_t limitMs)
{
    return WaitForReport(
        [&] {
            ULONG length = 0;
            while (const UCHAR* data = link->PeekReceived(&length)) {
                received->append(reinterpret_cast<const char*>(data), length);
                link->ConsumeReceived(length);  // an empty payload releases its transfer too
            }
            return done(*received);
        },
        limitMs);
}

std::string LinkDemo::Query(std::string_view text)
{
    std::string answer;
    if (Send(text)) {
        Receive(&answer, [](const std::string& got) { return !got.empty() && got.back() == '\n'; });
    }
    return answer;
}

bool LinkDemo::QueryBlock(std::string_view text, std::string* answer, int64_t limitMs)
{
    answer->clear();
    if (!Send(text, limitMs)) {
        return false;
    }
    bool malformed = false;
    return Receive(
               answer,
               [&](const std::string& got) {
                   size_t header = 0;
                   const std::optional<size_t> length = usbsim::BlockLength(got, &header, &malformed);
                   return malformed || (length && got.size() >= header + *length + 1);
               },
               limitMs) &&
           !malformed;
}

}  // namespace testsupport
