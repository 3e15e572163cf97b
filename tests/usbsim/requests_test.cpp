// Control requests the instrument answers itself: descriptors, configuration,
// endpoint halts, and the USBTMC/USB488 class requests other than the abort.
// Also the USB488 notifications on interrupt IN.
#include "tests/usbsim/fixture.h"

namespace usbsim::test {
namespace {

// Packs wValue for GET_DESCRIPTOR as USB defines it, with the descriptor type in the high byte and
// the index in the low byte. Type 6 with index 0 gives 0x0600. The shift is done in int, so the
// cast narrows the result back to 16 bits.
constexpr uint16_t DescriptorValue(uint8_t type, uint8_t index = 0)
{
    return static_cast<uint16_t>(type << 8 | index);
}

// The bytes within each id differ, so an id sent in the wrong byte order would show: 0x1234
// swapped is 0x3412.
TmcDeviceConfig Identity()
{
    TmcDeviceConfig config;
    config.vendorId = 0x1234;
    config.productId = 0xABCD;
    config.serialNumber = "XY-77";
    return config;
}

TEST(StandardRequestTest, DeviceDescriptorCarriesIdsAndStringIndexes)
{
    Host host(Identity(), false);
    ControlReply reply = host.Control(kStandardIn, kGetDescriptor, DescriptorValue(kDeviceDescriptor), 0, 18);
    ASSERT_EQ(reply.status, ControlStatus::Ack);
    ASSERT_EQ(reply.data.size(), sizeof(DeviceDescriptor));
    DeviceDescriptor device;
    std::memcpy(&device, reply.data.data(), sizeof device);
    EXPECT_EQ(device.bLength, 18);
    EXPECT_EQ(device.bDescriptorType, kDeviceDescriptor);
    EXPECT_EQ(Copy(device.idVendor), 0x1234);
    EXPECT_EQ(Copy(device.idProduct), 0xABCD);
    EXPECT_EQ(device.bNumConfigurations, 1);
    ControlReply serial = host.Control(kStandardIn, kGetDescriptor,
                                       DescriptorValue(kStringDescriptor, device.iSerialNumber), 0x0409, 255);
    EXPECT_EQ(serial.data, StringDescriptor("XY-77"));
}

TEST(StandardRequestTest, DescriptorAnswersStopAtWLength)
{
    Host host({}, false);
    const std::vector<uint8_t>& full = host.device.ConfigurationBytes();
    for (uint16_t length : {uint16_t(9), uint16_t(full.size()), uint16_t(4096)}) {
        ControlReply reply =
            host.Control(kStandardIn, kGetDescriptor, DescriptorValue(kConfigurationDescriptor), 0, length);
        ASSERT_EQ(reply.status, ControlStatus::Ack);
        EXPECT_EQ(reply.data, std::vector<uint8_t>(full.begin(), full.begin() + std::min<size_t>(length, full.size())));
    }
    EXPECT_EQ(host.Control(kStandardIn, kGetDescriptor, DescriptorValue(kDeviceDescriptor), 0, 8).data.size(), 8u);
}

TEST(StandardRequestTest, OverstatedTotalLengthReturnsOnlyTheBytesPresent)
{
    TmcDeviceConfig config;
    config.descriptors.malformation = {MalformKind::TotalLengthPastData, {}};
    Host host(config, false);
    ControlReply header = host.Control(kStandardIn, kGetDescriptor, DescriptorValue(kConfigurationDescriptor), 0, 9);
    // wTotalLength sits at offsets 2 and 3, low byte first, so bytes 0x30 0x00 would give 48.
    const uint16_t total = static_cast<uint16_t>(header.data[2] | header.data[3] << 8);
    ControlReply all = host.Control(kStandardIn, kGetDescriptor, DescriptorValue(kConfigurationDescriptor), 0, total);
    // The malformed set claims 16 bytes more than it holds: a claim of 48 would bring back 32. The
    // claim has to reach the host unaltered while the reply stays within the real data.
    EXPECT_EQ(all.data.size() + 16, total);
}

// The name becomes the gtest suffix of the case, so it must be unique in the suite and made of
// letters, digits or underscores.
struct StallCase {
    const char* name;
    SetupPacket setup;
};

class StandardStallTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(StandardStallTest, Stalls)
{
    // The default host is already configured, so a stall here comes from the request itself and
    // not from a missing SET_CONFIGURATION.
    Host host;
    EXPECT_EQ(host.device.Control(GetParam().setup, {}, 0).status, ControlStatus::Stall);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StandardStallTest,
    ::testing::Values(
        StallCase{"UnknownString", {kStandardIn, kGetDescriptor, DescriptorValue(kStringDescriptor, 9), 0, 255}},
        StallCase{"SecondConfiguration",
                  {kStandardIn, kGetDescriptor, DescriptorValue(kConfigurationDescriptor, 1), 0, 9}},
        StallCase{"UnknownDescriptorType", {kStandardIn, kGetDescriptor, DescriptorValue(6), 0, 10}},
        StallCase{"ConfigurationValue2", {kStandardOut, kSetConfiguration, 2, 0, 0}},
        StallCase{"HaltOfUnknownEndpoint", {kStandardEndpointOut, kSetFeature, kFeatureEndpointHalt, 0x8F, 0}},
        StallCase{"UnknownAlternate", {kStandardOut | kRecipientInterface, kSetInterface, 1, 0, 0}},
        StallCase{"VendorRequest", {kRequestDirectionIn | kRequestTypeVendor, 1, 0, 0, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StandardRequestTest, EndpointsWorkOnlyWhileConfigured)
{
    Host host({}, false);
    // While unconfigured, the bulk endpoints and the class requests must all stall. A NAK would
    // tell the host to keep retrying.
    EXPECT_EQ(host.Send("*CLS\n"), OutStatus::Stall);
    EXPECT_EQ(host.device.DataIn(kTmcBulkIn, 0).status, PacketStatus::Stall);
    EXPECT_EQ(host.Control(kClassInterfaceIn, tmc::kGetCapabilities, 0, 0, 24).status, ControlStatus::Stall);
    ASSERT_EQ(host.Control(kStandardOut, kSetConfiguration, 1, 0, 0).status, ControlStatus::Ack);
    EXPECT_EQ(host.Control(kStandardIn, kGetConfiguration, 0, 0, 1).data, std::vector<uint8_t>{1});
    EXPECT_EQ(host.Query("*OPC?\n"), "1\n");
    // Configuration value 0 takes the device back to the unconfigured state, so the endpoints that
    // just answered a query must stall again.
    ASSERT_EQ(host.Control(kStandardOut, kSetConfiguration, 0, 0, 0).status, ControlStatus::Ack);
    EXPECT_EQ(host.Send("*CLS\n"), OutStatus::Stall);
}

TEST(StandardRequestTest, HaltIsSetReportedAndCleared)
{
    Host host;
    const uint8_t endpointStatus = kRequestDirectionIn | kRecipientEndpoint;
    EXPECT_EQ(host.Control(endpointStatus, kGetStatus, 0, kTmcBulkIn, 2).data, (std::vector<uint8_t>{0, 0}));
    ASSERT_EQ(host.Control(kStandardEndpointOut, kSetFeature, kFeatureEndpointHalt, kTmcBulkIn, 0).status,
              ControlStatus::Ack);
    EXPECT_TRUE(host.device.EndpointHalted(kTmcBulkIn));
    EXPECT_EQ(host.Control(endpointStatus, kGetStatus, 0, kTmcBulkIn, 2).data, (std::vector<uint8_t>{1, 0}));
    ASSERT_EQ(host.Send("*IDN?\n"), OutStatus::Ack);
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    EXPECT_EQ(host.device.DataIn(kTmcBulkIn, 0).status, PacketStatus::Stall);
    ASSERT_EQ(host.Control(kStandardEndpointOut, kClearFeature, kFeatureEndpointHalt, kTmcBulkIn, 0).status,
              ControlStatus::Ack);
    EXPECT_EQ(Text(host.ReadAnswer().payload).substr(0, 8), "Zorvsim,") << "the queued answer survives the halt";
}

TEST(StandardRequestTest, AlternateSettingSelectsItsEndpoints)
{
    TmcDeviceConfig config;
    config.descriptors.alternateSetting = true;
    Host host(config);
    const uint8_t alternateIn = 0x89;
    // Address 0x89 belongs to alternate setting 1 alone, so it stalls while setting 0 is active.
    EXPECT_EQ(host.device.DataIn(alternateIn, 0).status, PacketStatus::Stall);
    ASSERT_EQ(host.Control(kStandardOut | kRecipientInterface, kSetInterface, 1, 0, 0).status, ControlStatus::Ack);
    EXPECT_EQ(host.Control(kStandardIn | kRecipientInterface, kGetInterface, 0, 0, 1).data, std::vector<uint8_t>{1});
    // A NAK shows that the endpoint now exists and has nothing to send. Setting 0's bulk IN stops
    // existing at the same moment and stalls below.
    EXPECT_EQ(host.device.DataIn(alternateIn, 0).status, PacketStatus::Nak);
    EXPECT_EQ(host.device.DataIn(kTmcBulkIn, 0).status, PacketStatus::Stall);
}

struct CapabilitiesCase {
    bool interruptIn;
    // The expected byte differs by 0x04, the service request bit, which depends on interrupt IN:
    // 0x0C with the endpoint and 0x08 without it.
    uint8_t usb488Device;
};

class CapabilitiesTest : public ::testing::TestWithParam<CapabilitiesCase> {};

TEST_P(CapabilitiesTest, ReportsUsb488Capabilities)
{
    TmcDeviceConfig config;
    config.descriptors.interruptIn = GetParam().interruptIn;
    Host host(config);
    ControlReply reply = host.Control(kClassInterfaceIn, tmc::kGetCapabilities, 0, 0, 0x18);
    ASSERT_EQ(reply.status, ControlStatus::Ack);
    // 0x18 bytes were asked for and 24 must come back, which also guards the memcpy below.
    ASSERT_EQ(reply.data.size(), 24u);
    tmc::Capabilities capabilities;
    std::memcpy(&capabilities, reply.data.data(), sizeof capabilities);
    EXPECT_EQ(capabilities.USBTMC_status, tmc::kStatusSuccess);
    EXPECT_EQ(Copy(capabilities.bcdUSBTMC), 0x0100);
    EXPECT_EQ(Copy(capabilities.bcdUSB488), 0x0100);
    EXPECT_EQ(capabilities.bmUsb488InterfaceCapabilities, 0x04);
    EXPECT_EQ(capabilities.bmUsb488DeviceCapabilities, GetParam().usb488Device);
}

INSTANTIATE_TEST_SUITE_P(InterruptIn, CapabilitiesTest,
                         ::testing::Values(CapabilitiesCase{true, 0x0C}, CapabilitiesCase{false, 0x08}));

TEST(ClassRequestTest, RequestsForAnotherInterfaceOrEndpointStall)
{
    TmcDeviceConfig config;
    config.descriptors.interfaceBefore = true;  // the instrument is interface 1
    Host host(config);
    EXPECT_EQ(host.Control(kClassInterfaceIn, tmc::kGetCapabilities, 0, 0, 24).status, ControlStatus::Stall);
    EXPECT_EQ(host.Control(kClassInterfaceIn, tmc::kGetCapabilities, 0, 1, 24).status, ControlStatus::Ack);
    EXPECT_EQ(host.Control(kClassEndpointIn, tmc::kInitiateAbortBulkIn, 1, kTmcBulkOut, 2).status,
              ControlStatus::Stall);
    EXPECT_EQ(host.Control(kClassInterfaceIn, tmc::kIndicatorPulse, 0, 1, 1).status, ControlStatus::Stall);
}

TEST(ClassRequestTest, InitiateClearDropsQueuedAnswersAndPartialCommands)
{
    Host host;
    ASSERT_EQ(host.Send("*IDN?\n"), OutStatus::Ack);
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    ASSERT_EQ(host.Send("*ESE 1;", false), OutStatus::Ack);
    EXPECT_EQ(host.Control(kClassInterfaceIn, tmc::kInitiateClear, 0, 0, 1).data,
              std::vector<uint8_t>{tmc::kStatusSuccess});
    EXPECT_EQ(host.Control(kClassInterfaceIn, tmc::kCheckClearStatus, 0, 0, 2).data,
              (std::vector<uint8_t>{tmc::kStatusSuccess, 0}));
    EXPECT_EQ(host.device.DataIn(kTmcBulkIn, 0).status, PacketStatus::Nak);
    EXPECT_EQ(host.Query("*ESE?\n"), "0\n");
}

TEST(NotificationTest, OpcWithEnabledEventSendsServiceRequestWithStatusByte)
{
    Host host;
    // *ESE 1 lets the operation complete event (bit 0) raise the event summary, and *SRE 32 lets
    // that summary (bit 5) request service. Both are needed before *OPC can cause a notification.
    ASSERT_EQ(host.Send("*CLS;*ESE 1;*SRE 32\n"), OutStatus::Ack);
    EXPECT_EQ(host.device.DataIn(kTmcInterruptIn, 0).status, PacketStatus::Nak);
    ASSERT_EQ(host.Send("*OPC\n"), OutStatus::Ack);
    EXPECT_EQ(host.listener.ready, std::vector<uint8_t>{kTmcInterruptIn});
    InTransfer notification = host.Read(kTmcInterruptIn, 8);
    // 0x81 is 0x80 plus tag 1, which USB488 reserves for service requests. 0x60 is the event
    // summary 0x20 plus the request bit 0x40.
    EXPECT_EQ(notification.bytes, (std::vector<uint8_t>{0x81, 0x60}));
    EXPECT_EQ(host.device.DataIn(kTmcInterruptIn, 0).status, PacketStatus::Nak) << "one notification per request";
}

TEST(NotificationTest, NoServiceRequestWhileTheEventIsNotEnabled)
{
    Host host;
    // *OPC still records its event, but with *ESE 0 the event does not reach the summary bit. The
    // status byte stays 0 and *SRE 32 has nothing to act on.
    ASSERT_EQ(host.Send("*CLS;*ESE 0;*SRE 32;*OPC\n"), OutStatus::Ack);
    EXPECT_EQ(host.device.DataIn(kTmcInterruptIn, 0).status, PacketStatus::Nak);
    EXPECT_EQ(host.device.StatusByte(), 0);
}

TEST(NotificationTest, ReadStatusByteTravelsOnInterruptInWhenThereIsOne)
{
    Host host;
    ASSERT_EQ(host.Send("*CLS;*ESE 1;*OPC\n"), OutStatus::Ack);  // ESB set, no service request enabled
    // wValue carries the bTag, which comes back both in the control reply and in the notification.
    ControlReply reply = host.Control(kClassInterfaceIn, tmc::kReadStatusByte, 0x05, 0, 3);
    EXPECT_EQ(reply.data, (std::vector<uint8_t>{tmc::kStatusSuccess, 0x05, 0}));
    // 0x85 is 0x80 plus tag 5, which tells this answer apart from a service request's 0x81. The
    // control reply's last byte is 0 because the status byte 0x20 travels here.
    EXPECT_EQ(host.Read(kTmcInterruptIn, 8).bytes, (std::vector<uint8_t>{0x85, 0x20}));

    TmcDeviceConfig config;
    config.descriptors.interruptIn = false;
    Host plain(config);
    ASSERT_EQ(plain.Send("*CLS;*ESE 1;*OPC\n"), OutStatus::Ack);
    // Without interrupt IN the third byte of the control reply has to carry the status byte
    // itself.
    EXPECT_EQ(plain.Control(kClassInterfaceIn, tmc::kReadStatusByte, 0x05, 0, 3).data,
              (std::vector<uint8_t>{tmc::kStatusSuccess, 0x05, 0x20}));
}

}  // namespace
}  // namespace usbsim::test
