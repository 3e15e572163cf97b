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
}

}  // namespace
}  // namespace realtest
