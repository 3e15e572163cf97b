// The driver's descriptor parser on arbitrary bytes: PrepareSelectConfiguration
// (and, when it accepts the set, SelectConfiguration through the simulated
// bus, which reads the set again) against a device whose answers to the
// 9-byte header read and to the full read come from independent parts of
// the input:
//   byte 0: n; bytes 1 .. n: the header read's answer; the rest: the full read's.
// The host starts once; each input must leave no request outstanding and no
// configuration memory behind.
#include "usbsim/descriptors.h"
#include "frame/lower_device_link.h"
#include "host/core/host.h"
#include "usb/usb_configuration.h"
#include "usbsim/usbsim.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <vector>

namespace {

constexpr uint16_t kVendor = 0x5A56;
constexpr uint16_t kProduct = 0xF022;
// The digits must repeat kVendor and kProduct, which the device reports when it enumerates.
constexpr char16_t kHardwareId[] = u"USB\\VID_5A56&PID_F022";

// A device that enumerates with a sound descriptor set, then answers the
// configuration reads with the input's bytes.
class FuzzedDevice final : public usbsim::UsbDevice {
public:
    // Called once per input, after enumeration. Resetting reads makes the next configuration read
    // count as the header read again; armed stays set from the first input on.
    void Arm(std::span<const uint8_t> header, std::span<const uint8_t> full)
    {
        std::lock_guard guard(mutex);
        answers[0].assign(header.begin(), header.end());
        answers[1].assign(full.begin(), full.end());
        reads = 0;
        armed = true;
    }

    usbsim::Speed DeviceSpeed() const override { return usbsim::Speed::High; }
    void SetListener(usbsim::DeviceListener*) override {}
    void Attach(usbsim::Milliseconds) override { attached = true; }
    void Detach() override { attached = false; }
    bool Attached() const override { return attached; }

    usbsim::ControlReply Control(const usbsim::SetupPacket& setup, std::span<const uint8_t>,
                                 usbsim::Milliseconds) override
    {
        std::lock_guard guard(mutex);
        if (!attached) {
            return {usbsim::ControlStatus::Gone, {}, 0};
        }
        if ((setup.bmRequestType & usbsim::kRequestTypeMask) != usbsim::kRequestTypeStandard) {
            return {usbsim::ControlStatus::Stall, {}, 0};
        }
        if (setup.bRequest != usbsim::kGetDescriptor) {
            return {usbsim::ControlStatus::Ack, {}, 0};  // address, configuration, interface, feature
        }
        std::vector<uint8_t> data = Descriptor(static_cast<uint8_t>(setup.wValue >> 8));
        // A device may answer with less than wLength but not more. A shorter answer goes out at
        // its own length, which gives the parser short reads to cope with.
        if (data.size() > setup.wLength) {
            data.resize(setup.wLength);
        }
        return {usbsim::ControlStatus::Ack, std::move(data), 0};
    }

    usbsim::OutStatus DataOut(uint8_t, std::span<const uint8_t>, usbsim::Milliseconds) override
    {
        return usbsim::OutStatus::Ack;
    }
    usbsim::InPacket DataIn(uint8_t, usbsim::Milliseconds) override { return {usbsim::PacketStatus::Nak, {}}; }
    bool EndpointHalted(uint8_t) const override { return false; }
    void Service(usbsim::Milliseconds) override {}
    std::optional<usbsim::Milliseconds> NextEventMs() const override { return std::nullopt; }

private:
    std::vector<uint8_t> Descriptor(uint8_t type)
    {
        switch (type) {
        case usbsim::kDeviceDescriptor: {
            const usbsim::DeviceDescriptor device{
                18, usbsim::kDeviceDescriptor, 0x0200, 0, 0, 0, 64, kVendor, kProduct, 0x0100, 0, 0, 0, 1};
            return usbsim::DescriptorBytes(device);
        }
        case usbsim::kConfigurationDescriptor:
            if (!armed) {
                return usbsim::BuildConfiguration(usbsim::MakeConfiguration({}));
            }
            return answers[reads++ == 0 ? 0 : 1];
        default: return {};
        }
    }

    std::mutex mutex;  // guards everything below
    bool attached = false;
    bool armed = false;
    unsigned reads = 0;
    std::vector<uint8_t> answers[2];
};

// ---------------------------------------------------------------- the function driver above the PDO

LowerDeviceLink* gLink = nullptr;

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    LowerDeviceLink* link = gLink;
    // Read before the request goes down: the lower driver may complete it and it may be freed, so
    // the removal test below must use this copy.
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_START_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IofCallDriver(link->nextLowerDevice, irp);
    // The request goes down while the link still exists; only then is this device detached, the
    // link freed and the device object deleted. IoDetachDevice takes its target from the link, so
    // the link cannot go first.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(link->nextLowerDevice);
        delete link;
        gLink = nullptr;
        IoDeleteDevice(fdo);
    }
    return status;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT, PIRP irp)
{
    // Has to come before the skip, while the current stack location is still this driver's.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(gLink->nextLowerDevice, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(void*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    gLink = new (NonPagedPool, host::PoolTag("FzLk")) LowerDeviceLink;
    gLink->physicalDevice = pdo;
    gLink->nextLowerDevice = IoAttachDeviceToDeviceStack(fdo, pdo);
    // A device object created in AddDevice must have this flag cleared by its driver; the I/O
    // manager does so only for those created in DriverEntry.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}

// The host, the driver and the plugged device live for the whole run.
struct Stage {
    std::shared_ptr<FuzzedDevice> device = std::make_shared<FuzzedDevice>();
    usbsim::UsbBus* bus = nullptr;
    usbsim::PluggedDevice plugged;
};
Stage* gStage = nullptr;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "descriptors fuzz target: %s\n", what);
    std::abort();
}

// Takes one configuration as far as the input's descriptors allow. An early return leaves cleanup
// to the destructor, which runs before the caller counts pool blocks.
void Exercise(UsbConfiguration& configuration)
{
    if (!NT_SUCCESS(configuration.PrepareSelectConfiguration(gLink))) {
        return;
    }
    const USBD_PIPE_TYPE types[] = {UsbdPipeTypeBulk, UsbdPipeTypeBulk, UsbdPipeTypeInterrupt};
    const bool directions[] = {true, false, true};
    for (int i = 0; i < 3; i++) {
        // An arbitrary set need not contain these pipes, so a null result is skipped.
        // MaximumTransferSize is an input of the select request and must be set before
        // SelectConfiguration.
        if (PUSBD_PIPE_INFORMATION pipe = configuration.FindPipe(types[i], directions[i])) {
            pipe->MaximumTransferSize = 1024;
        }
    }
    if (!NT_SUCCESS(configuration.SelectConfiguration(gLink))) {
        return;
    }
    for (UsbInterface* record = configuration.FirstInterface(); record != nullptr;
         record = configuration.NextInterface(record)) {
        UsbPipe pipe;
        BindPipe(&pipe, gLink, &configuration, 0x82);
    }
    configuration.Unconfigure(gLink, true);
}

}  // namespace

// The order matters: the host must run before the driver loads, and the driver must be loaded
// before the plug so that its hardware id can match. Plugging then leads to AddDevice, which sets
// the gLink that every later input uses.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    host::HostOptions options;
    options.clock = host::ClockMode::Virtual;
    host::Initialize(options);
    host::DriverImage image;
    image.name = u"descriptorfuzz";
    image.entry = DriverEntry;
    image.ids = {kHardwareId};
    if (host::LoadDriver(image) != STATUS_SUCCESS) {
        Fail("the driver did not load");
    }
    gStage = new Stage;
    gStage->bus = new usbsim::UsbBus;
    usbsim::PlugOptions plug;
    plug.completion = usbsim::CompletionMode::Inline;  // the same run for the same input
    gStage->plugged = gStage->bus->Plug(gStage->device, plug);
    if (gStage->plugged.arrival != host::Arrival::Started || gLink == nullptr) {
        Fail("the device did not start");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte is clamped to what follows it. Bytes 2, 7, 8, 9 give the header answer 7, 8
    // and the full answer 9; bytes 9, 7, 8 give both to the header and leave the full answer
    // empty.
    const size_t headerBytes = std::min<size_t>(data[0], size - 1);
    gStage->device->Arm({data + 1, headerBytes}, {data + 1 + headerBytes, size - 1 - headerBytes});
    {
        // The inner scope ends the configuration's life before the checks, so memory its
        // destructor frees is not counted as left behind.
        UsbConfiguration configuration;
        Exercise(configuration);
    }
    gStage->bus->Trace().Clear();
    if (gStage->plugged.port->Outstanding() != 0) {
        Fail("a request is still outstanding");
    }
    // The count is compared with zero, not with a baseline, so nothing that lives across inputs
    // may hold blocks under these two tags.
    for (ULONG tag : {host::PoolTag("UsbC"), host::PoolTag("USBD")}) {
        if (host::PoolUsageOf(tag).blocks != 0) {
            Fail("configuration memory left behind");
        }
    }
    return 0;
}
