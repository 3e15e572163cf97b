// The product's driver on the kernel host above a virtual USB488 instrument
// reached the way a real one is: libusb, through umockdev's usbdevfs, with
// the real bus of usbreal/ between them. Runs only under umockdev's preload
// library and the host's real clock (ctest sets both); skips otherwise.
#pragma once

#include "host/core/host.h"
#include "usbreal/real_bus.h"
#include "usbreal/testbed/virtual_usb.h"
#include "usbsim/com_client.h"
#include "usbsim/tmc_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace realtest {

constexpr unsigned kArrivalWaitMs = 10000;
inline constexpr char16_t kInstance[] = u"USB\\VID_5A56&PID_0488\\ZS000001";

class RealBusTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs the instrument in and waits until the bus has reported it.
    usbreal::testbed::VirtualDevice PlugInstrument(usbsim::TmcDeviceConfig config = {});
    // The first COM port of the SERIALCOMM map, opened (its time-outs wait
    // up to waitMs for the first bytes).
    bool OpenPort(usbsim::ComClient* port, DWORD waitMs = 5000);
    void StartBus(usbreal::RealBusOptions options = {});
    // A value of the instrument's hardware key, in place before it arrives.
    static void Preset(const std::u16string& name, ULONG value);
    // Reads until a read under the port's time-outs brings nothing.
    static std::string ReadUntilQuiet(usbsim::ComClient& port);
    // Reads until what arrived ends with last, or a read under the port's
    // time-outs brings nothing.
    static std::string ReadThrough(usbsim::ComClient& port, const std::string& last);
    // The whole answer to DATA:BLOC? bytes from the instrument's pattern.
    std::string BlockAnswer(size_t bytes) const;
    usbsim::TmcDevice& Instrument() { return *mInstrument; }

    PDRIVER_OBJECT mDriver = nullptr;
    std::unique_ptr<usbreal::testbed::VirtualUsb> mUsb;
    std::unique_ptr<usbreal::RealUsbBus> mBus;
    std::shared_ptr<usbsim::TmcDevice> mInstrument;
    usbreal::testbed::VirtualDevice mPlugged;
};

// An IEEE 488.2 definite-length block's payload: what follows "#<n><digits>".
std::string BlockPayload(const std::string& answer);

// Whether done() came true within timeoutMs, looked at every few ms.
bool WaitUntil(const std::function<bool()>& done, unsigned timeoutMs = kArrivalWaitMs);

}  // namespace realtest
