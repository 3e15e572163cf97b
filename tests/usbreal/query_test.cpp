// The driver serving the virtual instrument through libusb: answers through
// the COM port as on the simulated bus, and what the bus does to the device
// on the way (set-configuration only when it differs, the kernel's driver
// detached and given back).
#include "tests/usbreal/real_bus_fixture.h"

#include "usbsim/scpi_instrument.h"

namespace realtest {
namespace {

TEST_F(RealBusTest, IdnQueryThroughTheComPort)
{
    PlugInstrument();
    const std::vector<usbreal::RealDevice> devices = mBus->Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].arrival, host::Arrival::Started);
    EXPECT_EQ(devices[0].instancePath, u"USB\\VID_5A56&PID_0488\\ZS000001");

    usbsim::ComClient port;
    ASSERT_TRUE(OpenPort(&port));
    ASSERT_TRUE(port.Write("*IDN?\n"));
    EXPECT_EQ(port.ReadLine(), "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");

    const usbreal::testbed::UsbdevfsCounts counts = mPlugged.device->Counts();
    EXPECT_EQ(counts.setConfigurations, 0u) << "the kernel had configured it already";
    EXPECT_EQ(counts.driverDisconnects, 1u);
    EXPECT_FALSE(mPlugged.device->KernelDriverBound(0));
    port.Close();

    mBus.reset();  // the device node goes away with the bus
    EXPECT_TRUE(mPlugged.device->KernelDriverBound(0)) << "the kernel's driver has its interface back";
    EXPECT_EQ(mPlugged.device->Counts().driverConnects, 1u);
}

TEST_F(RealBusTest, AKernelDriverThatCannotBeDetachedIsNamedAndTheStartFails)
{
    mInstrument = std::make_shared<usbsim::TmcDevice>(usbsim::TmcDeviceConfig{});
    mPlugged = mUsb->Plug(mInstrument);
    mPlugged.device->KeepKernelDriver(true);
    StartBus();
    ASSERT_TRUE(mBus->WaitForDevices(1, kArrivalWaitMs));
    const usbreal::RealDevice device = mBus->Devices().front();
    EXPECT_EQ(device.arrival, host::Arrival::StartFailed);
    EXPECT_NE(device.port->SelectionError().find("interface 0 cannot be detached"), std::string::npos)
        << device.port->SelectionError();
    EXPECT_TRUE(mPlugged.device->KernelDriverBound(0));
}

}  // namespace
}  // namespace realtest

namespace realtest {
namespace {

// A 1 MiB definite-length block byte for byte, at the smallest usual and the
// largest bulk-IN transfer size: each read the driver keeps in flight is a
// transfer in flight on the device, short packets end them.
class BlockThroughLibusb : public RealBusTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(BlockThroughLibusb, OneMebibyteArrivesByteExact)
{
    Preset(u"ReadBufferSize", GetParam());
    PlugInstrument();
    usbsim::ComClient port;
    ASSERT_TRUE(OpenPort(&port));
    constexpr size_t kBytes = size_t(1) << 20;
    ASSERT_TRUE(port.Write("DATA:BLOC? " + std::to_string(kBytes) + "\n"));
    std::string answer;
    ASSERT_TRUE(port.ReadBlock(&answer));
    EXPECT_TRUE(answer + "\n" == BlockAnswer(kBytes) || answer == BlockAnswer(kBytes)) << answer.size() << " bytes";
    EXPECT_EQ(BlockPayload(answer).size(), kBytes);
    port.Write("*IDN?\n");
    EXPECT_EQ(port.ReadLine().substr(0, 8), "Zorvsim,") << "the port goes on after the block";
}

INSTANTIATE_TEST_SUITE_P(ReadBufferSizes, BlockThroughLibusb, ::testing::Values(1024u, 128000u));

// A query during a long answer: the link aborts the answer (class request,
// ABORT_PIPE as a discard of every read in flight, the pipe reset) and the
// new query is answered.
TEST_F(RealBusTest, QueryDuringALongAnswerAbortsIt)
{
    PlugInstrument();
    usbsim::ComClient port;
    ASSERT_TRUE(OpenPort(&port));
    ASSERT_TRUE(port.Write("DATA:BLOC? 4000000\n"));
    ASSERT_FALSE(port.ReadSome(4096).empty());
    ASSERT_TRUE(port.Write("*IDN?\n"));
    const std::string identity = "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n";
    const std::string got = ReadThrough(port, identity);
    ASSERT_GE(got.size(), identity.size());
    EXPECT_EQ(got.substr(got.size() - identity.size()), identity);
    EXPECT_LT(got.size(), size_t(4000000)) << "the answer was cut short";
    EXPECT_GT(mPlugged.device->Counts().discards, 0u) << "the reads in flight were cancelled on the device";
    EXPECT_TRUE(WaitUntil([&] { return mBus->Devices().front().port->TransfersInFlight() > 0; }))
        << "and put back in flight";
    // Nothing of the block follows the identity: the next query's answer is
    // the whole of the next line.
    ASSERT_TRUE(port.Write("*IDN?\n"));
    EXPECT_EQ(port.ReadLine(), identity);
}

}  // namespace
}  // namespace realtest

#include "usbsim/composite_device.h"

namespace realtest {
namespace {

// A device of several interfaces is split by the generic parent as on the
// simulated bus: the USBTMC function gets its own node and COM port.
TEST_F(RealBusTest, ACompositeInstrumentsTmcFunctionAnswersThroughItsComPort)
{
    const usbsim::CompositeInstrument composite = usbsim::MakeCompositeInstrument(usbsim::CompositeKind::VendorThenTmc);
    mPlugged = mUsb->Plug(composite.device);
    StartBus();
    ASSERT_TRUE(mBus->WaitForDevices(1, kArrivalWaitMs));
    EXPECT_EQ(mBus->Devices().front().arrival, host::Arrival::Started);
    usbsim::ComClient port;
    ASSERT_TRUE(OpenPort(&port));
    ASSERT_TRUE(port.Write("*IDN?\n"));
    const std::string identity = port.ReadLine();
    EXPECT_EQ(identity.substr(0, 8), "Zorvsim,") << identity;
    EXPECT_FALSE(mPlugged.device->KernelDriverBound(composite.tmcInterfaces.front()));
}

}  // namespace
}  // namespace realtest
