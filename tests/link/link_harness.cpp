/*
 * Builds a small driver stack in which a TmcLink talks to a simulated instrument, and takes it
 * down again. The constructor loads the driver and plugs the device in; AddDevice leaves its
 * result in gFunctionDevice, from which the constructor binds the link. The destructor goes the
 * opposite way. The driver and its device are held in globals, so only one harness can exist at a
 * time. The remaining helpers move text through the link on virtual time and pick messages and
 * requests out of a recorded URB trace.
 */
#include "tests/link/link_harness.h"

#include "frame/allocate_pool.h"
#include "host/devnode.h"
#include "host/host.h"

#include <algorithm>
#include <cstring>

namespace linktest {

namespace {

const char16_t kInstrumentId[] = u"USB\\VID_5A56&PID_0488";

// The function driver's one device: above the PDO, with the link to the
// device below it.
struct FunctionDevice {
    PDEVICE_OBJECT fdo = nullptr;
    LowerDeviceLink link;
};
// Set by AddDevice and cleared on removal; null after plugging means that no function device was
// attached.
FunctionDevice* gFunctionDevice = nullptr;

NTSTATUS PassDown(PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(gFunctionDevice->link.nextLowerDevice, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_REMOVE_DEVICE) {
        return PassDown(irp);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = PassDown(irp);
    // The detach reads the link, so it comes before the delete; the fdo goes last, once nothing
    // refers to it.
    IoDetachDevice(gFunctionDevice->link.nextLowerDevice);
    delete gFunctionDevice;
    gFunctionDevice = nullptr;
    IoDeleteDevice(fdo);
    return status;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT, PIRP irp)
{
    // Called before the skip, while the current stack location is still this driver's.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(gFunctionDevice->link.nextLowerDevice, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    // The extension size is 0 because the device's state is kept in gFunctionDevice.
    const NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    gFunctionDevice = new FunctionDevice;
    gFunctionDevice->fdo = fdo;
    gFunctionDevice->link.physicalDevice = pdo;
    gFunctionDevice->link.nextLowerDevice = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    RecordOsVersion();
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}

// Non-null tells the destructor that there is a driver to unload.
PDRIVER_OBJECT gDriver = nullptr;

}  // namespace

// The steps depend on each other in this order. A failed load or start returns early, before the
// link is created, so tests check link before using it.
LinkHarness::LinkHarness(usbsim::TmcDeviceConfig config, const std::function<void()>& preset)
{
    // Every harness starts from the registry as at boot: hardware-key values
    // of an earlier one do not leak into it.
    host::ResetRegistry();
    host::ClearEventLog();
    host::DriverImage image;
    image.name = u"linktest";
    image.entry = DriverEntry;
    image.ids = {kInstrumentId};
    if (host::LoadDriver(image, &gDriver) != STATUS_SUCCESS) {
        return;
    }
    // Runs after the registry reset and before the device is plugged in, so values it writes
    // survive and are in place when the device starts.
    if (preset) {
        preset();
    }
    device = std::make_shared<usbsim::TmcDevice>(std::move(config));
    bus = std::make_shared<SimBus>(device);
    host::DevNodeDescription description;
    description.instancePath = kInstrumentInstance;
    description.hardwareIds = {kInstrumentId};
    host::Arrival arrival = host::Arrival::NoDriver;
    mPdo = host::PlugDevice(description, bus, &arrival);
    // The PDO is kept even when the start failed, so that the destructor can still unplug it.
    if (arrival != host::Arrival::Started || gFunctionDevice == nullptr) {
        return;
    }
    functionDevice = gFunctionDevice->fdo;
    lowerLink = &gFunctionDevice->link;
    link = new TmcLink;
    // The link is handed a pointer into gFunctionDevice, which removal frees.
    link->Bind(lowerLink, &listener, functionDevice);
}

LinkHarness::~LinkHarness()
{
    if (started) {
        StopLink();
    }
    // Deleted before the unplug, because removal frees the lower link it was bound to.
    delete link;
    if (mPdo != nullptr) {
        host::Unplug(mPdo);
    }
    if (gDriver != nullptr) {
        host::UnloadDriver(gDriver);
        gDriver = nullptr;
    }
}

NTSTATUS LinkHarness::StartLink()
{
    const NTSTATUS status = link->Start();
    // Remembered so that the destructor stops the link only if it is running.
    started = NT_SUCCESS(status);
    return status;
}

NTSTATUS LinkHarness::Open()
{
    NTSTATUS status = StartLink();
    if (NT_SUCCESS(status)) {
        // When this fails the link stays started, and the destructor or StopLink ends it.
        status = link->StartStreams(true);
    }
    return status;
}

void LinkHarness::StopLink(bool unconfigure)
{
    link->Stop(unconfigure);
    started = false;
}

bool LinkHarness::WaitFor(const std::function<bool()>& done, int64_t limitMs)
{
    // The condition is tested before the limit, so a limit of 0 still tests once. With a limit of
    // 20 it is tested up to 21 times with 20 delays between.
    for (int64_t waited = 0; !done(); waited++) {
        if (waited >= limitMs) {
            return false;
        }
        LARGE_INTEGER interval;
        // Negative means relative to now, in units of 100 ns.
        interval.QuadPart = -10000;  // 1 ms of virtual time
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    return true;
}

bool LinkHarness::Send(const std::string& text, int64_t limitMs)
{
    // Each character is committed separately and has the whole time limit to itself, so a long
    // text may take far longer than limitMs.
    for (char c : text) {
        if (!WaitFor([&] { return link->CanTransmit(); }, limitMs)) {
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

bool LinkHarness::Receive(std::string* received, const std::function<bool(const std::string&)>& done, int64_t limitMs)
{
    return WaitFor(
        [&] {
            ULONG length = 0;
            // Drains everything held before done is asked. A null pointer ends the loop, not a
            // length of 0. What was read stays in received even if the wait times out.
            while (const UCHAR* data = link->PeekReceived(&length)) {
                received->append(reinterpret_cast<const char*>(data), length);
                link->ConsumeReceived(length);  // an empty payload releases its transfer too
            }
            return done(*received);
        },
        limitMs);
}

std::string LinkHarness::Query(const std::string& text)
{
    std::string answer;
    if (Send(text)) {
        // An answer counts as complete at its newline: "0\n" ends the wait, "0" does not. On a
        // timeout the caller gets the partial text, and after a failed send an empty string.
        Receive(&answer, [](const std::string& got) { return !got.empty() && got.back() == '\n'; });
    }
    return answer;
}

}  // namespace linktest

namespace linktest {

std::vector<OutMessage> OutMessages(const std::vector<UrbTrace>& trace)
{
    std::vector<OutMessage> messages;
    for (const UrbTrace& urb : trace) {
        // Bit 0x80 of the endpoint address marks IN transfers; these, and transfers too short for
        // a header, are left out.
        if (urb.function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || (urb.endpoint & 0x80) != 0 ||
            urb.data.size() < TmcHeaderSize) {
            continue;
        }
        TmcBulkOutHeader header;
        std::memcpy(&header, urb.data.data(), sizeof(header));
        OutMessage message;
        message.msgId = header.MsgID;
        message.tag = header.bTag;
        message.tagInverse = header.bTagInverse;
        message.transferSize = header.TransferSize;
        message.eom = (header.bmTransferAttributes & TMC_ATTRIBUTE_EOM) != 0;
        message.length = urb.data.size();
        message.status = urb.status;
        // Only this message carries data after its header; in an answer request the size field
        // states how much the device may send.
        if (header.MsgID == DEV_DEP_MSG_OUT) {
            // Leaves out alignment padding and keeps within the transfer: with a TransferSize of 6
            // and 8 bytes after the header, 6 are taken; with a TransferSize of 100, only the 8
            // that exist.
            const size_t n = std::min<size_t>(header.TransferSize, urb.data.size() - TmcHeaderSize);
            message.payload.assign(reinterpret_cast<const char*>(urb.data.data()) + TmcHeaderSize, n);
        }
        messages.push_back(message);
    }
    return messages;
}

std::vector<UrbTrace> ClassRequests(const std::vector<UrbTrace>& trace, uint8_t request)
{
    std::vector<UrbTrace> found;
    for (const UrbTrace& urb : trace) {
        if ((urb.function == URB_FUNCTION_CLASS_ENDPOINT || urb.function == URB_FUNCTION_CLASS_INTERFACE) &&
            urb.setup.bRequest == request) {
            found.push_back(urb);
        }
    }
    return found;
}

size_t CountFunction(const std::vector<UrbTrace>& trace, USHORT function, uint8_t endpoint)
{
    // The endpoint is compared with its direction bit, so 0x02 and 0x82 are counted separately.
    return std::count_if(trace.begin(), trace.end(),
                         [&](const UrbTrace& urb) { return urb.function == function && urb.endpoint == endpoint; });
}

}  // namespace linktest
