// Composite instruments through the COM port: the generic parent splits the
// device, the product's driver binds each USBTMC function by its class, and
// an application reaches each function's port through the Win32-style API
// only, across unplugging and re-plugging with the port open.
#include "host/core/host.h"
#include "host/pnp/devnode.h"
#include "host/usb/usb_ids.h"
#include "serial/serial_port.h"
#include "usbsim/com_client.h"
#include "usbsim/composite_device.h"
#include "usbsim/main_job.h"
#include "usbsim/scpi_instrument.h"
#include "usbsim/tmc_wire.h"
#include "usbsim/usbsim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

using ::testing::StartsWith;
using usbsim::CompositeKind;

constexpr DWORD kAnswerWaitMs = 5000;
constexpr size_t kBlockBytes = 1 << 20;
constexpr uint64_t kDeferredDeletionWaitMs = 1000;
constexpr char16_t kParentInstance[] = u"USB\\VID_5A56&PID_0489\\ZC000001";
constexpr uint8_t kGetCapabilities = 7;  // USBTMC 1.0 table 15

uint64_t NowMs()
{
    return uint64_t(host::Now() / 10000);
}

// The instance path the generic parent gives the function at this interface.
std::u16string FunctionInstance(uint8_t interfaceNumber)
{
    host::DevNodeDescription parent;
    parent.instancePath = kParentInstance;
    USB_DEVICE_DESCRIPTOR device{};
    device.idVendor = 0x5A56;
    device.idProduct = 0x0489;
    host::usb::UsbFunction function;
    function.firstInterface = interfaceNumber;
    return host::usb::DescribeFunction(parent, device, function).instancePath;
}

std::u16string PortName(uint8_t interfaceNumber)
{
    const auto value = host::ReadHardwareValue(FunctionInstance(interfaceNumber), u"PortName");
    return value ? value->Text() : u"";
}

struct Case {
    const char* name;
    CompositeKind kind;
    const char* tree;  // host::DeviceTreeText once plugged
};

const Case kCases[] = {
    {"VendorThenTmc", CompositeKind::VendorThenTmc, R"(USB\VID_5A56&PID_0489\ZC000001
  hardware USB\VID_5A56&PID_0489&REV_0100
  hardware USB\VID_5A56&PID_0489
  compatible USB\DevClass_00&SubClass_00&Prot_00
  compatible USB\DevClass_00&SubClass_00
  compatible USB\DevClass_00
  compatible USB\COMPOSITE
  service UsbGenericParent
  USB\VID_5A56&PID_0489&MI_00\7&E94E2F3B&0&0000
    hardware USB\VID_5A56&PID_0489&REV_0100&MI_00
    hardware USB\VID_5A56&PID_0489&MI_00
    compatible USB\Class_FF&SubClass_00&Prot_00
    compatible USB\Class_FF&SubClass_00
    compatible USB\Class_FF
  USB\VID_5A56&PID_0489&MI_01\7&E94E2F3B&0&0001
    hardware USB\VID_5A56&PID_0489&REV_0100&MI_01
    hardware USB\VID_5A56&PID_0489&MI_01
    compatible USB\Class_FE&SubClass_03&Prot_01
    compatible USB\Class_FE&SubClass_03
    compatible USB\Class_FE
    service zorvport
)"},
    {"TmcThenMassStorage", CompositeKind::TmcThenMassStorage, R"(USB\VID_5A56&PID_0489\ZC000001
  hardware USB\VID_5A56&PID_0489&REV_0100
  hardware USB\VID_5A56&PID_0489
  compatible USB\DevClass_00&SubClass_00&Prot_00
  compatible USB\DevClass_00&SubClass_00
  compatible USB\DevClass_00
  compatible USB\COMPOSITE
  service UsbGenericParent
  USB\VID_5A56&PID_0489&MI_00\7&E94E2F3B&0&0000
    hardware USB\VID_5A56&PID_0489&REV_0100&MI_00
    hardware USB\VID_5A56&PID_0489&MI_00
    compatible USB\Class_FE&SubClass_03&Prot_01
    compatible USB\Class_FE&SubClass_03
    compatible USB\Class_FE
    service zorvport
  USB\VID_5A56&PID_0489&MI_01\7&E94E2F3B&0&0001
    hardware USB\VID_5A56&PID_0489&REV_0100&MI_01
    hardware USB\VID_5A56&PID_0489&MI_01
    compatible USB\Class_08&SubClass_06&Prot_50
    compatible USB\Class_08&SubClass_06
    compatible USB\Class_08
)"},
    {"TwoTmc", CompositeKind::TwoTmc, R"(USB\VID_5A56&PID_0489\ZC000001
  hardware USB\VID_5A56&PID_0489&REV_0100
  hardware USB\VID_5A56&PID_0489
  compatible USB\DevClass_00&SubClass_00&Prot_00
  compatible USB\DevClass_00&SubClass_00
  compatible USB\DevClass_00
  compatible USB\COMPOSITE
  service UsbGenericParent
  USB\VID_5A56&PID_0489&MI_00\7&E94E2F3B&0&0000
    hardware USB\VID_5A56&PID_0489&REV_0100&MI_00
    hardware USB\VID_5A56&PID_0489&MI_00
    compatible USB\Class_FE&SubClass_03&Prot_01
    compatible USB\Class_FE&SubClass_03
    compatible USB\Class_FE
    service zorvport
  USB\VID_5A56&PID_0489&MI_01\7&E94E2F3B&0&0001
    hardware USB\VID_5A56&PID_0489&REV_0100&MI_01
    hardware USB\VID_5A56&PID_0489&MI_01
    compatible USB\Class_FE&SubClass_03&Prot_01
    compatible USB\Class_FE&SubClass_03
    compatible USB\Class_FE
    service zorvport
)"},
    {"Association", CompositeKind::Association, R"(USB\VID_5A56&PID_0489\ZC000001
  hardware USB\VID_5A56&PID_0489&REV_0100
  hardware USB\VID_5A56&PID_0489
  compatible USB\DevClass_EF&SubClass_02&Prot_01
  compatible USB\DevClass_EF&SubClass_02
  compatible USB\DevClass_EF
  compatible USB\COMPOSITE
  service UsbGenericParent
  USB\VID_5A56&PID_0489&MI_00\7&E94E2F3B&0&0000
    hardware USB\VID_5A56&PID_0489&REV_0100&MI_00
    hardware USB\VID_5A56&PID_0489&MI_00
    compatible USB\Class_02&SubClass_02&Prot_01
    compatible USB\Class_02&SubClass_02
    compatible USB\Class_02
  USB\VID_5A56&PID_0489&MI_02\7&E94E2F3B&0&0002
    hardware USB\VID_5A56&PID_0489&REV_0100&MI_02
    hardware USB\VID_5A56&PID_0489&MI_02
    compatible USB\Class_FE&SubClass_03&Prot_01
    compatible USB\Class_FE&SubClass_03
    compatible USB\Class_FE
    service zorvport
)"},
};

class CompositeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::ResetRegistry();
        host::ClearEventLog();
        ASSERT_EQ(host::LoadDriver(usbsim::ProductDriverImage(), &mDriver), STATUS_SUCCESS);
        usbsim::SetTraceDefaults({usbsim::TraceCapture::Full, {}});  // the class requests' wIndex is read
        mBus = std::make_unique<usbsim::UsbBus>();
    }

    void TearDown() override
    {
        mPorts.clear();
        mBus.reset();
        const uint64_t limit = NowMs() + kDeferredDeletionWaitMs;
        while (host::PoolUsageOf(SerialPort::kPoolTag).blocks != 0 && NowMs() < limit) {
            LARGE_INTEGER interval;
            interval.QuadPart = -10000;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
        host::UnloadDriver(mDriver);  // the host's leak check
        EXPECT_EQ(host::LiveIrpCount(), 0u);
        usbsim::SetTraceDefaults({});
    }

    void Plug()
    {
        mPlugged = mBus->Plug(mMade.device);
        ASSERT_EQ(mPlugged.arrival, host::Arrival::Started);
    }

    // Opens each USBTMC function's COM port by the name its node was given.
    void OpenPorts()
    {
        mPorts.clear();
        for (uint8_t number : mMade.tmcInterfaces) {
            auto port = std::make_unique<usbsim::ComClient>();
            ASSERT_TRUE(port->Open(PortName(number))) << port->LastError();
            ASSERT_TRUE(port->SetTimeouts(usbsim::FirstBytesTimeouts(kAnswerWaitMs)));
            mPorts.push_back(std::move(port));
        }
    }

    std::string Identify(size_t i)
    {
        if (!mPorts[i]->Write("*IDN?\n")) {
            return "";
        }
        return mPorts[i]->ReadLine();
    }

    std::string Identity(size_t i) const
    {
        return "Zorvsim,USB488 Simulated Instrument," + mMade.instruments[i]->Config().serialNumber + ",1.0\n";
    }

    void ExpectBlock(size_t i)
    {
        ASSERT_TRUE(mPorts[i]->Write("DATA:BLOC? " + std::to_string(kBlockBytes) + "\n"));
        std::string answer;
        ASSERT_TRUE(mPorts[i]->ReadBlock(&answer)) << answer.size() << " bytes came";
        const std::string header = "#7" + std::to_string(kBlockBytes);
        ASSERT_THAT(answer, StartsWith(header));
        ASSERT_EQ(answer.size(), header.size() + kBlockBytes + 1);
        const std::vector<uint8_t> expected =
            usbsim::scpi::BlockPattern(mMade.instruments[i]->Config().seed, kBlockBytes);
        EXPECT_EQ(std::memcmp(answer.data() + header.size(), expected.data(), kBlockBytes), 0);
    }

    // The interface numbers GET_CAPABILITIES went to.
    std::set<uint8_t> CapabilityInterfaces()
    {
        std::set<uint8_t> interfaces;
        for (const usbsim::UrbEvent& event : mBus->Trace().Events()) {
            if (event.function == URB_FUNCTION_CLASS_INTERFACE && event.setup &&
                event.setup->bRequest == kGetCapabilities) {
                interfaces.insert(uint8_t(event.setup->wIndex));
            }
        }
        return interfaces;
    }

    PDRIVER_OBJECT mDriver = nullptr;
    std::unique_ptr<usbsim::UsbBus> mBus;
    usbsim::CompositeInstrument mMade;
    usbsim::PluggedDevice mPlugged;
    std::vector<std::unique_ptr<usbsim::ComClient>> mPorts;
};

class CompositePortTest : public CompositeTest, public ::testing::WithParamInterface<std::tuple<Case, bool>> {
protected:
    const Case& TheCase() const { return std::get<0>(GetParam()); }
    bool Static() const { return std::get<1>(GetParam()); }
};

TEST_P(CompositePortTest, EachFunctionAnswersOnItsOwnPortAcrossReplugging)
{
    mMade = usbsim::MakeCompositeInstrument(TheCase().kind);
    for (uint8_t number : mMade.tmcInterfaces) {
        host::PresetHardwareDword(FunctionInstance(number), u"StaticDeviceObject", Static() ? 1 : 0);
    }
    Plug();
    EXPECT_EQ(host::DeviceTreeText(), TheCase().tree);
    EXPECT_EQ(CapabilityInterfaces(), std::set<uint8_t>(mMade.tmcInterfaces.begin(), mMade.tmcInterfaces.end()))
        << "each link asks its own interface";

    OpenPorts();
    for (size_t i = 0; i < mPorts.size(); i++) {
        EXPECT_EQ(Identify(i), Identity(i)) << i;
        ExpectBlock(i);
    }

    PDEVICE_OBJECT parent = mPlugged.pdo;
    ObfReferenceObject(parent);
    mBus->Unplug(mPlugged);
    if (Static()) {
        // The ports outlive the device with their handles and serve it again.
        Plug();
        for (size_t i = 0; i < mPorts.size(); i++) {
            EXPECT_EQ(Identify(i), Identity(i)) << "the same handle, after re-plugging " << i;
        }
    } else {
        EXPECT_FALSE(host::IsRemoved(parent)) << "the parent waits for its children's removal";
        for (size_t i = 0; i < mPorts.size(); i++) {
            EXPECT_FALSE(mPorts[i]->Write("*IDN?\n")) << i;
        }
        mPorts.clear();
        EXPECT_TRUE(host::IsRemoved(parent)) << "removed after its children";
        Plug();
        OpenPorts();
        for (size_t i = 0; i < mPorts.size(); i++) {
            EXPECT_EQ(Identify(i), Identity(i)) << "a new handle, after re-plugging " << i;
        }
    }
    ObfDereferenceObject(parent);
}

INSTANTIATE_TEST_SUITE_P(Composites, CompositePortTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()), [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Static" : "Dynamic");
                         });

}  // namespace

namespace {

NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One request block sent to a function's PDO as its driver sends it.
NTSTATUS Submit(PDEVICE_OBJECT pdo, URB* urb)
{
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    stack->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
    if (IofCallDriver(pdo, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

using FunctionPdoTest = CompositeTest;

// What a function's driver sees of the device: its own interfaces, its part
// of the selection, and a device that stays configured for the other
// function when it unconfigures.
TEST_F(FunctionPdoTest, AFunctionSelectsAndUnconfiguresOnlyItsPart)
{
    mMade = usbsim::MakeCompositeInstrument(CompositeKind::TwoTmc);
    Plug();
    const std::vector<PDEVICE_OBJECT> children = host::ChildPdos(mPlugged.pdo);
    ASSERT_EQ(children.size(), 2u);
    PDEVICE_OBJECT second = children[1];

    std::vector<uint8_t> set(256);
    URB descriptor{};
    UsbBuildGetDescriptorRequest(&descriptor, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, set.data(), nullptr, ULONG(set.size()),
                                 nullptr);
    ASSERT_EQ(Submit(second, &descriptor), STATUS_SUCCESS);
    set.resize(descriptor.UrbControlDescriptorRequest.TransferBufferLength);
    const auto& whole = mMade.device->ConfigurationBytes();
    const std::vector<host::usb::UsbFunction> functions = host::usb::SplitFunctions(whole);
    EXPECT_EQ(set, host::usb::FunctionConfiguration(whole, functions[1]));

    // Its own selection: the device's interface number and the pipes the parent selected.
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set.data());
    USBD_INTERFACE_LIST_ENTRY list[2] = {
        {USBD_ParseConfigurationDescriptorEx(config, config, -1, 0, -1, -1, -1), nullptr}, {nullptr, nullptr}};
    PURB select = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_EQ(Submit(second, select), STATUS_SUCCESS);
    EXPECT_EQ(list[0].Interface->InterfaceNumber, 1);
    ASSERT_EQ(list[0].Interface->NumberOfPipes, 3u);
    EXPECT_EQ(list[0].Interface->Pipes[0].EndpointAddress, 0x04);
    EXPECT_NE(list[0].Interface->Pipes[0].PipeHandle, nullptr);
    EXPECT_NE(select->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    ExFreePool(select);

    // Naming the other function's interface is refused.
    std::vector<uint8_t> other = host::usb::FunctionConfiguration(whole, functions[0]);
    auto* otherConfig = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(other.data());
    USBD_INTERFACE_LIST_ENTRY otherList[2] = {
        {USBD_ParseConfigurationDescriptorEx(otherConfig, otherConfig, -1, 0, -1, -1, -1), nullptr},
        {nullptr, nullptr}};
    select = USBD_CreateConfigurationRequestEx(otherConfig, otherList);
    EXPECT_EQ(Submit(second, select), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(select->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    ExFreePool(select);

    // An unconfigure succeeds and leaves the device configured: the other
    // function's port still answers.
    URB unconfigure{};
    unconfigure.UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
    unconfigure.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    EXPECT_EQ(Submit(second, &unconfigure), STATUS_SUCCESS);
    EXPECT_TRUE(mPlugged.port->Configured());
    OpenPorts();
    EXPECT_EQ(Identify(0), Identity(0));
    EXPECT_EQ(Identify(1), Identity(1));

    // The same when the function's driver goes: its link unconfigures.
    EXPECT_EQ(host::Disable(second).outcome, host::PnpOutcome::VetoedOutstandingOpen);
    mPorts.pop_back();
    EXPECT_EQ(host::Disable(second).outcome, host::PnpOutcome::Done);
    EXPECT_TRUE(mPlugged.port->Configured());
    EXPECT_EQ(Identify(0), Identity(0));

    // Disabling the device takes its functions down first, the disabled one too.
    EXPECT_EQ(host::Disable(mPlugged.pdo).outcome, host::PnpOutcome::VetoedOutstandingOpen);
    mPorts.clear();
    EXPECT_EQ(host::Disable(mPlugged.pdo).outcome, host::PnpOutcome::Done);
    EXPECT_TRUE(host::ChildPdos(mPlugged.pdo).empty());
    EXPECT_EQ(host::DeviceTreeText(), "");
}

}  // namespace
