// The link's start: registry parameters, the adjustment to the pipes, and
// each start failure with its event-log line.
#include "tests/tmc/link/link_harness.h"

#include <gtest/gtest.h>

namespace linktest {
namespace {

TEST(LinkParameterClamps, RawValuesAreClampedAndRounded)
{
    EXPECT_EQ(ClampWriteBufferSize(1025), 1028u);
    EXPECT_EQ(ClampWriteBufferSize(200000), 128000u);
    EXPECT_EQ(ClampWriteBufferSize(0), 0u);
    EXPECT_EQ(ClampBufferSize(0xFFFFFFFF), 128000u);
    EXPECT_EQ(ClampBufferCount(0), 1u);
    EXPECT_EQ(ClampBufferCount(50), 10u);
    EXPECT_EQ(ClampTxTermination(7), 3u);
    struct Case {
        ULONG bytes, packet, rounded, readSize;
    };
    const Case cases[] = {
        {1000, 64, 960, 960}, {1000, 512, 512, 512}, {10, 64, 64, 64},
        {10, 8, 8, 16},  // one 8-byte packet leaves no room after the header
        {12, 4, 12, 16},      {1024, 0, 1024, 1024}, {0, 0, 0, 13},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RoundToPacketSize(c.bytes, c.packet), c.rounded) << c.bytes << "/" << c.packet;
        EXPECT_EQ(ReadTransferSize(c.bytes, c.packet), c.readSize) << c.bytes << "/" << c.packet;
    }
}

TEST(LinkParameters, DefaultsAreWrittenBackAndPresentValuesLeftAlone)
{
    LinkHarness harness({}, [] {
        host::PresetHardwareDword(kInstrumentInstance, u"ClearFeatureOnStart", 5);
        host::PresetHardwareDword(kInstrumentInstance, u"ReadBufferCount", 50);
        host::PresetHardwareDword(kInstrumentInstance, u"WriteBufferSize", 1025);
        host::PresetHardwareString(kInstrumentInstance, u"AlwaysRequestAnswer", u"yes");  // wrong type
    });
    ASSERT_EQ(harness.StartLink(), STATUS_SUCCESS);
    const LinkParameters& p = harness.link->Parameters();
    EXPECT_TRUE(p.clearFeatureOnStart);
    EXPECT_EQ(p.readBufferCount, 10u);
    EXPECT_EQ(p.writeBufferSize, 1024u) << "1028, then down to whole 512-byte packets";
    EXPECT_FALSE(p.alwaysRequestAnswer);
    auto dword = [](const char16_t* name) { return host::ReadHardwareValue(kInstrumentInstance, name)->Dword(); };
    EXPECT_EQ(dword(u"ClearFeatureOnStart"), 5u);
    EXPECT_EQ(dword(u"ReadBufferCount"), 50u);
    EXPECT_EQ(dword(u"WriteBufferSize"), 1025u);
    EXPECT_EQ(dword(u"AlwaysRequestAnswer"), 0u);
    EXPECT_EQ(dword(u"ReadBufferSize"), 1024u);
    EXPECT_EQ(dword(u"WriteBufferCount"), 3u);
    EXPECT_EQ(dword(u"TxTerminationType"), 0u);
}

TEST(LinkParameters, AlwaysRequestAnswerFollowsEveryCommand)
{
    LinkHarness harness({}, [] { host::PresetHardwareDword(kInstrumentInstance, u"AlwaysRequestAnswer", 1); });
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    harness.ClearTrace();
    ASSERT_TRUE(harness.Send("*CLS\n"));
    ASSERT_TRUE(LinkHarness::WaitFor([&] { return OutMessages(harness.Trace()).size() == 2; }));
    EXPECT_EQ(OutMessages(harness.Trace())[1].msgId, REQUEST_DEV_DEP_MSG_IN);
}

TEST(LinkStart, DeviceWithoutInterruptPipeStartsAndAnswers)
{
    usbsim::TmcDeviceConfig config;
    config.descriptors.interruptIn = false;
    LinkHarness harness(config);
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    EXPECT_EQ(harness.Query("*STB?\n"), "0\n");
}

// The instrument behind a vendor interface: its interface number is 1.
TEST(LinkStart, CapabilitiesAreAskedOfTheInstrumentInterface)
{
    usbsim::TmcDeviceConfig config;
    config.descriptors.interfaceBefore = true;
    LinkHarness harness(config);
    harness.ClearTrace();
    ASSERT_EQ(harness.StartLink(), STATUS_SUCCESS);
    const std::vector<UrbRecord> requests = ClassRequests(harness.Trace(), GET_CAPABILITIES);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].function, URB_FUNCTION_CLASS_INTERFACE);
    // The setup packet is packed: each field is read by value.
    EXPECT_EQ(static_cast<int>(requests[0].setup.bmRequestType), 0xA1);
    EXPECT_EQ(static_cast<int>(requests[0].setup.wValue), 0);
    EXPECT_EQ(static_cast<int>(requests[0].setup.wIndex), 1);
    EXPECT_EQ(static_cast<int>(requests[0].setup.wLength), 24);
    EXPECT_EQ(requests[0].status, STATUS_SUCCESS);
}

// A device whose interrupt pipe is gone at the next start (changed
// firmware): the old interrupt stream does not run on with its pipe.
TEST(LinkStart, AnInterruptPipeGoneAtTheNextStartIsNotRead)
{
    LinkHarness harness;
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    ASSERT_EQ(harness.Query("*STB?\n"), "0\n");
    harness.StopLink(true);
    usbsim::DescriptorOptions options;
    options.interruptIn = false;
    const std::vector<uint8_t> without = usbsim::BuildConfiguration(usbsim::MakeConfiguration(options));
    harness.device->EditFaults([&](usbsim::Faults& f) { f.servedConfiguration = without; });
    harness.ClearTrace();
    ASSERT_EQ(harness.Open(), STATUS_SUCCESS);
    EXPECT_EQ(harness.Query("*STB?\n"), "0\n");
    // Every transfer and pipe reset names one of the two bulk pipes (a reset
    // names its endpoint in the setup packet on the wire).
    for (const UrbRecord& urb : harness.Trace()) {
        if (urb.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            EXPECT_TRUE(urb.endpoint == usbsim::kTmcBulkIn || urb.endpoint == usbsim::kTmcBulkOut) << int(urb.endpoint);
        }
        if (urb.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
            const int endpoint = urb.setup.wIndex;
            EXPECT_TRUE(endpoint == usbsim::kTmcBulkIn || endpoint == usbsim::kTmcBulkOut) << endpoint;
        }
    }
}

struct FailureCase {
    const char* name;
    std::function<void(usbsim::TmcDeviceConfig&)> device;
    std::function<void()> preset;
    std::function<void(LinkHarness&)> arm;  // just before Start
    std::u16string line;
    NTSTATUS status;
};

usbsim::ConfigurationLayout WithoutEndpoint(uint8_t address)
{
    usbsim::ConfigurationLayout layout = usbsim::MakeConfiguration({});
    auto& endpoints = layout.interfaces[0].endpoints;
    endpoints.erase(std::remove_if(endpoints.begin(), endpoints.end(),
                                   [&](const usbsim::EndpointLayout& e) { return e.address == address; }),
                    endpoints.end());
    return layout;
}

usbsim::ConfigurationLayout WithBulkOutPacketSize(uint16_t size)
{
    usbsim::ConfigurationLayout layout = usbsim::MakeConfiguration({});
    for (auto& endpoint : layout.interfaces[0].endpoints) {
        if (endpoint.address == usbsim::kTmcBulkOut) {
            endpoint.maxPacketSize = size;
        }
    }
    return layout;
}

void FailPool(const char tag[5], uint32_t nth)
{
    host::FaultPlan plan;
    plan.service = "ExAllocatePoolWithTag";
    plan.tag = host::PoolTag(reinterpret_cast<const char(&)[5]>(*tag));
    plan.nth = nth;
    host::AddFault(plan);
}

TEST(LinkStart, EachFailureLogsItsLineFreesTheBufferAndALaterStartWorks)
{
    const FailureCase cases[] = {
        {"descriptor",
         {},
         {},
         [](LinkHarness&) {
             host::AddFault({"IoAllocateIrp", 1});
         },
         u"Cannot get Device descriptor.",
         STATUS_INSUFFICIENT_RESOURCES},
        {"key",
         {},
         {},
         [](LinkHarness&) {
             host::AddFault({"IoOpenDeviceRegistryKey", 1});
         },
         u"",
         STATUS_INSUFFICIENT_RESOURCES},
        {"prepare",
         {},
         {},
         [](LinkHarness&) {
             host::AddFault({"IoAllocateIrp", 2});
         },
         u"PrepareSelectConfiguration failed.",
         STATUS_INSUFFICIENT_RESOURCES},
        {"no bulk in",
         [](usbsim::TmcDeviceConfig& c) { c.configuration = WithoutEndpoint(usbsim::kTmcBulkIn); },
         {},
         {},
         u"Cannot find BULK IN pipe.",
         STATUS_UNSUCCESSFUL},
        {"no bulk out",
         [](usbsim::TmcDeviceConfig& c) { c.configuration = WithoutEndpoint(usbsim::kTmcBulkOut); },
         {},
         {},
         u"Cannot find BULK OUT pipe.",
         STATUS_UNSUCCESSFUL},
        {"select",
         {},
         {},
         [](LinkHarness& h) {
             usbsim::PlannedOutcome outcome;
             outcome.statuses = usbsim::StatusesFor(USBD_STATUS_INSUFFICIENT_RESOURCES);
             h.plugged.port->PlanOutcome({URB_FUNCTION_SELECT_CONFIGURATION}, 1, outcome);
         },
         u"SelectConfiguration failed.",
         STATUS_INSUFFICIENT_RESOURCES},
        {"out packet 0",
         [](usbsim::TmcDeviceConfig& c) { c.configuration = WithBulkOutPacketSize(0); },
         [] { host::PresetHardwareDword(kInstrumentInstance, u"WriteBufferSize", 0); },
         {},
         u"Bulk OUT packet size is 0.",
         STATUS_UNSUCCESSFUL},
        {"tx buffer",
         {},
         {},
         [](LinkHarness&) { FailPool("txBu", 1); },
         u"Cannot allocate  TX buffer.",
         STATUS_UNSUCCESSFUL},
        {"subclass 1",
         [](usbsim::TmcDeviceConfig& c) { c.descriptors.tmcSubClass = 1; },
         {},
         {},
         u"Cannot find TMC interface.",
         STATUS_UNSUCCESSFUL},
        {"control in",
         {},
         {},
         [](LinkHarness&) { FailPool("UB01", 1); },
         u"No Memory to configure control IN pipe.",
         STATUS_NO_MEMORY},
        {"data in", {}, {}, [](LinkHarness&) { FailPool("UB01", 2); }, u"mDataIn->Configure failed.", STATUS_NO_MEMORY},
        {"data out",
         {},
         {},
         [](LinkHarness&) { FailPool("UB01", 3); },
         u"mDataOut->Configure failed.",
         STATUS_NO_MEMORY},
        {"capabilities",
         {},
         {},
         [](LinkHarness& h) {
             h.device->EditFaults([](usbsim::Faults& f) { f.stalledControl.push_back({0xA1, GET_CAPABILITIES}); });
         },
         u"GetTmcCapabilities failed.",
         STATUS_UNSUCCESSFUL},
        {"worker",
         {},
         {},
         [](LinkHarness&) {
             host::FaultPlan plan;
             plan.service = "PsCreateSystemThread";
             plan.nth = 1;
             plan.status = STATUS_INSUFFICIENT_RESOURCES;
             host::AddFault(plan);
         },
         u"Cannot start the link worker thread.",
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const FailureCase& c : cases) {
        usbsim::TmcDeviceConfig config;
        if (c.device) {
            c.device(config);
        }
        LinkHarness harness(config, c.preset ? c.preset : std::function<void()>{});
        ASSERT_NE(harness.link, nullptr) << c.name;
        host::ClearEventLog();
        if (c.arm) {
            c.arm(harness);
        }
        EXPECT_EQ(harness.link->Start(), c.status) << c.name;
        host::ClearFaults();
        const std::vector<host::EventLogEntry> entries = host::EventLogEntries();
        if (c.line.empty()) {
            EXPECT_TRUE(entries.empty()) << c.name << ": nothing logged";
        } else {
            ASSERT_EQ(entries.size(), 1u) << c.name;
            EXPECT_EQ(entries[0].strings, std::vector<std::u16string>{c.line}) << c.name;
            EXPECT_EQ(entries[0].finalStatus, c.status) << c.name;
            EXPECT_EQ(entries[0].ioObject, harness.functionDevice);
        }
        EXPECT_EQ(host::PoolUsageOf(host::PoolTag("txBu")).blocks, 0u) << c.name;
        if (!c.device && !c.preset) {
            EXPECT_EQ(harness.Open(), STATUS_SUCCESS) << c.name << ": a later start works";
            EXPECT_EQ(harness.Query("*STB?\n"), "0\n") << c.name;
        } else {
            harness.StopLink();  // releases what the failed start configured
        }
    }
}

}  // namespace
}  // namespace linktest
