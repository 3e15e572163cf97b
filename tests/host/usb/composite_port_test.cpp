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

class CompositePortTest : public ::testing::TestWithParam<std::tuple<Case, bool>> {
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

    const Case& TheCase() const { return std::get<0>(GetParam()); }
    bool Static() const { return std::get<1>(GetParam()); }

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

INSTANTIATE_TEST_SUITE_P(Composites, CompositePortTest, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Static" : "Dynamic");
                         });

}  // namespace
