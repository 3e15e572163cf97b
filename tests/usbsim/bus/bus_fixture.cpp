#include "tests/usbsim/bus/bus_fixture.h"

#include "usbsim/tmc_wire.h"

#include <algorithm>
#include <cstring>
#include <iomanip>

namespace bustest {

namespace {

struct FunctionDevice {
    LowerDeviceLink* link;
};

FunctionDevice* DeviceOf(PDEVICE_OBJECT fdo)
{
    return static_cast<FunctionDevice*>(fdo->DeviceExtension);
}

void Note(PnpSeen seen, const DEVICE_CAPABILITIES* capabilities = nullptr)
{
    std::lock_guard guard(Log().mutex);
    Log().seen.push_back(seen);
    if (capabilities != nullptr) {
        Log().capabilities.push_back(*capabilities);
    }
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
    if (IofCallDriver(lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    LowerDeviceLink* link = DeviceOf(fdo)->link;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PnpSeen seen{"PnP", stack->MinorFunction, irp->IoStatus.Status, 0, link->physicalDevice};
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_CAPABILITIES: {
        seen.lower = ForwardAndWait(link->nextLowerDevice, irp);
        const bool capabilities = stack->MinorFunction == IRP_MN_QUERY_CAPABILITIES && NT_SUCCESS(seen.lower);
        Note(seen, capabilities ? stack->Parameters.DeviceCapabilities.Capabilities : nullptr);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return seen.lower;
    }
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        seen.lower = ForwardAndWait(link->nextLowerDevice, irp);
        Note(seen);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        IoDetachDevice(link->nextLowerDevice);
        {
            std::lock_guard guard(Log().mutex);
            auto& links = Log().links;
            links.erase(std::remove(links.begin(), links.end(), link), links.end());
        }
        delete link;
        IoDeleteDevice(fdo);
        return seen.lower;
    }
    case IRP_MN_SURPRISE_REMOVAL: irp->IoStatus.Status = STATUS_SUCCESS; [[fallthrough]];
    default:
        seen.lower = ForwardAndWait(link->nextLowerDevice, irp);
        Note(seen);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return seen.lower;
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(DeviceOf(fdo)->link->nextLowerDevice, irp);
}

NTSTATUS DispatchFile(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    Note({"AddDevice", 0, 0, 0, pdo});
    PDEVICE_OBJECT fdo = nullptr;
    const NTSTATUS status =
        IoCreateDevice(driver, sizeof(FunctionDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* link = new (NonPagedPool, host::PoolTag("BtLk")) LowerDeviceLink;
    if (link == nullptr) {
        IoDeleteDevice(fdo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    link->physicalDevice = pdo;
    link->nextLowerDevice = IoAttachDeviceToDeviceStack(fdo, pdo);
    DeviceOf(fdo)->link = link;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    std::lock_guard guard(Log().mutex);
    Log().links.push_back(link);
    return STATUS_SUCCESS;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchFile;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchFile;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchFile;
    return STATUS_SUCCESS;
}

std::vector<uint8_t> HeaderBytes(const usbsim::tmc::BulkHeader& header, size_t size)
{
    std::vector<uint8_t> message(size, 0);
    std::memcpy(message.data(), &header, sizeof header);
    return message;
}

}  // namespace

void PrintTo(const PnpSeen& seen, std::ostream* os)
{
    *os << "{" << seen.what << " minor " << int(seen.minor) << std::hex << ", carried 0x" << seen.carried
        << ", lower 0x" << seen.lower << std::dec << "}";
}

DriverLog& Log()
{
    static DriverLog log;
    return log;
}

void BusTest::SetUp()
{
    {
        std::lock_guard guard(Log().mutex);
        Log().seen.clear();
        Log().capabilities.clear();
    }
    host::DriverImage image;
    image.name = u"bustest";
    image.entry = DriverEntry;
    image.ids = {kInstrumentHardwareId};
    ASSERT_EQ(host::LoadDriver(image, &mDriver), STATUS_SUCCESS);
    usbsim::SetTraceDefaults({usbsim::TraceCapture::Full, {}});  // the tests read the wire
    bus = std::make_unique<usbsim::UsbBus>();
}

void BusTest::TearDown()
{
    bus.reset();  // unplugs what is still plugged
    host::ClearFaults();
    if (mDriver != nullptr) {
        host::UnloadDriver(mDriver);
    }
}

usbsim::PluggedDevice BusTest::PlugInstrument(const usbsim::TmcDeviceConfig& config, const usbsim::PlugOptions& options)
{
    instrument = std::make_shared<usbsim::TmcDevice>(config);
    plugged = bus->Plug(instrument, options);
    EXPECT_EQ(plugged.status, STATUS_SUCCESS);
    EXPECT_EQ(plugged.arrival, host::Arrival::Started);
    return plugged;
}

LowerDeviceLink* BusTest::Link()
{
    std::lock_guard guard(Log().mutex);
    return Log().links.empty() ? nullptr : Log().links.back();
}

PDEVICE_OBJECT BusTest::FunctionDeviceObject()
{
    return plugged.pdo != nullptr ? plugged.pdo->AttachedDevice : nullptr;
}

void BusTest::SleepMs(LONGLONG ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

bool BusTest::WaitFor(const std::function<bool()>& done, LONGLONG limitMs)
{
    for (LONGLONG waited = 0; !done(); waited++) {
        if (waited >= limitMs) {
            return false;
        }
        SleepMs(1);
    }
    return true;
}

// ---------------------------------------------------------------- ConfiguredBusTest

void ConfiguredBusTest::SetUp()
{
    BusTest::SetUp();
    PlugInstrument({}, options);
    pdo = plugged.pdo;
    ASSERT_NE(pdo, nullptr);
    configuration = instrument->ConfigurationBytes();
    select = SelectRequestFor(configuration);
    ASSERT_EQ(SubmitAndWait(pdo, select), STATUS_SUCCESS);
    const USBD_INTERFACE_INFORMATION& info = select->UrbSelectConfiguration.Interface;
    for (ULONG i = 0; i < info.NumberOfPipes; i++) {
        const USBD_PIPE_INFORMATION& pipe = *(&info.Pipes[0] + i);
        (pipe.EndpointAddress == kBulkOut  ? pipes.bulkOut
         : pipe.EndpointAddress == kBulkIn ? pipes.bulkIn
                                           : pipes.interruptIn) = pipe.PipeHandle;
    }
}

void ConfiguredBusTest::TearDown()
{
    if (select != nullptr) {
        ExFreePool(select);
    }
    BusTest::TearDown();
}

void ConfiguredBusTest::Send(std::string_view text, bool query)
{
    std::vector<uint8_t> message = DevDepMsgOut(++tag, text);
    URB out = TransferUrb(pipes.bulkOut, message.data(), ULONG(message.size()), false);
    ASSERT_EQ(SubmitAndWait(pdo, &out), STATUS_SUCCESS);
    if (query) {
        message = RequestDevDepMsgIn(++tag, kReadSize - usbsim::tmc::kHeaderSize);
        out = TransferUrb(pipes.bulkOut, message.data(), ULONG(message.size()), false);
        ASSERT_EQ(SubmitAndWait(pdo, &out), STATUS_SUCCESS);
    }
}

std::vector<uint8_t> ConfiguredBusTest::Read(ULONG capacity, NTSTATUS expected)
{
    std::vector<uint8_t> buffer(capacity);
    URB in = TransferUrb(pipes.bulkIn, buffer.data(), capacity, true);
    EXPECT_EQ(SubmitAndWait(pdo, &in), expected);
    buffer.resize(in.UrbBulkOrInterruptTransfer.TransferBufferLength);
    return buffer;
}

std::string ConfiguredBusTest::Payload(const std::vector<uint8_t>& transfer)
{
    if (transfer.size() < usbsim::tmc::kHeaderSize) {
        return {};
    }
    usbsim::tmc::BulkHeader header;
    std::memcpy(&header, transfer.data(), sizeof header);
    const size_t size = std::min<size_t>(header.TransferSize, transfer.size() - usbsim::tmc::kHeaderSize);
    return std::string(transfer.begin() + usbsim::tmc::kHeaderSize,
                       transfer.begin() + usbsim::tmc::kHeaderSize + static_cast<ptrdiff_t>(size));
}

// ---------------------------------------------------------------- UrbCall

UrbCall::UrbCall(PDEVICE_OBJECT target, URB* urb) : mTarget(target), mIrp(IoAllocateIrp(target->StackSize, FALSE))
{
    KeInitializeEvent(&mEvent, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(mIrp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(mIrp, Completed, this, TRUE, TRUE, TRUE);
}

UrbCall::~UrbCall()
{
    if (mSent) {
        Wait();
    }
    IoFreeIrp(mIrp);
}

NTSTATUS UrbCall::Send()
{
    mSent = true;
    mCaller = host::CurrentThread();
    mInCall = true;
    returned = IofCallDriver(mTarget, mIrp);
    mInCall = false;
    return returned;
}

NTSTATUS UrbCall::Completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* self = static_cast<UrbCall*>(context);
    self->completionIrql = KeGetCurrentIrql();
    self->completedInsideCall = self->mInCall && host::CurrentThread() == self->mCaller;
    static std::atomic<uint64_t> sequence{0};
    self->completionSequence = ++sequence;
    self->mDone = true;
    KeSetEvent(&self->mEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UrbCall::Wait()
{
    KeWaitForSingleObject(&mEvent, Executive, KernelMode, FALSE, nullptr);
    return mIrp->IoStatus.Status;
}

NTSTATUS SubmitAndWait(PDEVICE_OBJECT target, URB* urb)
{
    UrbCall call(target, urb);
    call.Send();
    return call.Wait();
}

// ---------------------------------------------------------------- request blocks

PURB SelectRequestFor(std::vector<uint8_t>& configuration)
{
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        if (configuration[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && configuration[at + 3] == 0) {
            list.push_back({reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(&configuration[at]), nullptr});
        }
    }
    list.push_back({nullptr, nullptr});
    return USBD_CreateConfigurationRequestEx(descriptor, list.data());
}

URB TransferUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, bool in, PMDL mdl)
{
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                           mdl != nullptr ? nullptr : buffer, mdl, length,
                                           in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, nullptr);
    return urb;
}

URB PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe)
{
    URB urb{};
    urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbHeader.Function = function;
    urb.UrbPipeRequest.PipeHandle = pipe;
    return urb;
}

URB DescriptorUrb(UCHAR type, void* buffer, ULONG length)
{
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer, nullptr,
                                 length, nullptr);
    return urb;
}

URB ClassUrb(USHORT function, UCHAR request, USHORT value, USHORT index, void* buffer, ULONG length, bool in)
{
    URB urb{};
    UsbBuildVendorRequest(&urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, 0, request, value, index,
                          buffer, nullptr, length, nullptr);
    return urb;
}

std::vector<uint8_t> DevDepMsgOut(uint8_t tag, std::string_view text)
{
    usbsim::tmc::BulkHeader header{};
    header.MsgID = usbsim::tmc::kDevDepMsgOut;
    header.bTag = tag;
    header.bTagInverse = static_cast<uint8_t>(~tag);
    header.TransferSize = static_cast<uint32_t>(text.size());
    header.bmTransferAttributes = usbsim::tmc::kEom;
    std::vector<uint8_t> message = HeaderBytes(header, (sizeof header + text.size() + 3) / 4 * 4);
    std::memcpy(message.data() + sizeof header, text.data(), text.size());
    return message;
}

std::vector<uint8_t> RequestDevDepMsgIn(uint8_t tag, uint32_t maximum)
{
    usbsim::tmc::BulkHeader header{};
    header.MsgID = usbsim::tmc::kRequestDevDepMsgIn;
    header.bTag = tag;
    header.bTagInverse = static_cast<uint8_t>(~tag);
    header.TransferSize = maximum;
    return HeaderBytes(header, sizeof header);
}

}  // namespace bustest
