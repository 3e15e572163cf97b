// An instrument that misbehaves behind libusb gets what it gets on the
// simulated bus: a stalled bulk-IN pipe is cleared and the port answers
// again, a service request on the interrupt endpoint fetches an answer, and
// a device that vanishes mid-read ends the port's reads while a static port
// stays open and serves the device when it comes back.
#include "tests/usbreal/real_bus_fixture.h"

namespace realtest {
namespace {

const std::string kIdentity = "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n";

TEST_F(RealBusTest, AStalledBulkInPipeIsClearedAndThePortAnswersAgain)
{
    PlugInstrument();
    usbsim::ComClient port;
    ASSERT_TRUE(OpenPort(&port));
    const uint8_t bulkIn = mInstrument->BulkInEndpoint();
    mInstrument->EditFaults([&](usbsim::Faults& f) { f.stallNextTransfer = {bulkIn}; });
    mPlugged.device->Kick();
    ASSERT_TRUE(port.Write("*IDN?\n"));
    EXPECT_TRUE(WaitUntil([&] { return mPlugged.device->Counts().clearHalts > 0; }))
        << "the halt was cleared on the device";
    // What of the answer comes after the halt is read up to its end; were
    // more to come, the next query's line would not be its answer.
    const std::string first = port.ReadLine();
    EXPECT_EQ(kIdentity.compare(0, first.size(), first), 0) << "nothing but a part of the answer";
    ASSERT_TRUE(port.SetTimeouts(usbsim::FirstBytesTimeouts(5000)));
    ASSERT_TRUE(port.Write("*IDN?\n"));
    EXPECT_EQ(port.ReadLine(), kIdentity);
}

TEST_F(RealBusTest, AServiceRequestOnTheInterruptEndpointFetchesTheAnswer)
{
    PlugInstrument();
    usbsim::ComClient port;
    ASSERT_TRUE(OpenPort(&port));
    ASSERT_TRUE(port.Write("*ESE 1;*SRE 32\n"));
    // The query's own answer request is dropped; the operation-complete
    // event's service request makes the driver ask again.
    mInstrument->EditFaults([](usbsim::Faults& f) { f.ignoredAnswerRequests = 1; });
    ASSERT_TRUE(port.Write("*IDN?;*OPC\n"));
    EXPECT_EQ(port.ReadLine(), kIdentity);
}

TEST_F(RealBusTest, VanishingMidReadEndsTheReadsAndAStaticPortServesItsReturn)
{
    Preset(u"StaticDeviceObject", 1);
    PlugInstrument();
    usbsim::ComClient port;
    ASSERT_TRUE(OpenPort(&port));
    mInstrument->EditFaults([](usbsim::Faults& f) { f.vanish = usbsim::VanishPoint::AfterAnswerPacket; });
    ASSERT_TRUE(port.Write("DATA:BLOC? 40000\n"));
    const std::string got = ReadUntilQuiet(port);
    const std::string whole = BlockAnswer(40000);
    EXPECT_TRUE(got.size() < whole.size() && whole.compare(0, got.size(), got) == 0)
        << got.size() << " bytes read, not a prefix of the answer";

    mUsb->Unplug(mPlugged);  // the kernel removes the device: libusb's departure
    ASSERT_TRUE(WaitUntil([&] { return mBus->Departures() == 1; })) << "the bus saw it leave";
    EXPECT_TRUE(mBus->Devices().empty());

    PlugInstrument();  // back, at a new address
    const std::vector<usbreal::RealDevice> devices = mBus->Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].arrival, host::Arrival::Started);
    ASSERT_TRUE(port.SetTimeouts(usbsim::FirstBytesTimeouts(5000)));
    ASSERT_TRUE(port.Write("*IDN?\n")) << "the handle held across the unplug";
    EXPECT_EQ(port.ReadLine(), kIdentity);
}

}  // namespace
}  // namespace realtest
