#include "tests/usbreal/real_bus_fixture.h"

#include "host/reg/host_reg.h"
#include "usbsim/main_job.h"
#include "usbsim/scpi_instrument.h"

#include <chrono>
#include <thread>

namespace realtest {

namespace {

// How long nothing arriving means the answer has ended.
constexpr DWORD kQuietMs = 500;
constexpr auto kLookPeriod = std::chrono::milliseconds(5);

}  // namespace

void RealBusTest::SetUp()
{
    if (!usbreal::testbed::VirtualUsb::Available()) {
        GTEST_SKIP() << "needs umockdev's preload library (run under umockdev-wrapper, as ctest does)";
    }
    if (host::GetClockMode() != host::ClockMode::Real) {
        GTEST_SKIP() << "needs the host's real clock (ZORV_CLOCK=real, as ctest sets)";
    }
    host::ResetRegistry();
    ASSERT_TRUE(NT_SUCCESS(host::LoadDriver(usbsim::ProductDriverImage(), &mDriver)));
    mUsb = std::make_unique<usbreal::testbed::VirtualUsb>();
}

void RealBusTest::TearDown()
{
    mBus.reset();  // unplugs, stops and joins its threads
    mUsb.reset();
    if (mDriver != nullptr) {
        host::UnloadDriver(mDriver);  // with the host's leak check
    }
}

void RealBusTest::StartBus(usbreal::RealBusOptions options)
{
    mBus = std::make_unique<usbreal::RealUsbBus>(options);
    ASSERT_EQ(mBus->InitStatus(), LIBUSB_SUCCESS);
}

usbreal::testbed::VirtualDevice RealBusTest::PlugInstrument(usbsim::TmcDeviceConfig config)
{
    mInstrument = std::make_shared<usbsim::TmcDevice>(config);
    mPlugged = mUsb->Plug(mInstrument);
    if (!mBus) {
        StartBus();
    }
    const size_t before = mBus->Devices().size();
    EXPECT_TRUE(mBus->WaitForDevices(before + 1, kArrivalWaitMs)) << "the bus did not report the instrument";
    return mPlugged;
}

bool RealBusTest::OpenPort(usbsim::ComClient* port, DWORD waitMs)
{
    const std::vector<std::u16string> names = usbsim::SerialCommNames();
    if (names.empty() || !port->Open(names.front())) {
        return false;
    }
    return port->SetTimeouts(usbsim::FirstBytesTimeouts(waitMs));
}

void RealBusTest::Preset(const std::u16string& name, ULONG value)
{
    host::PresetHardwareValue(kInstance, name, REG_DWORD, &value, sizeof value);
}

std::string RealBusTest::ReadUntilQuiet(usbsim::ComClient& port)
{
    port.SetTimeouts(usbsim::FirstBytesTimeouts(kQuietMs));
    std::string got;
    for (std::string part = port.ReadSome(1 << 20); !part.empty(); part = port.ReadSome(1 << 20)) {
        got += part;
    }
    return got;
}

std::string RealBusTest::ReadThrough(usbsim::ComClient& port, const std::string& last)
{
    std::string got;
    while (got.size() < last.size() || got.compare(got.size() - last.size(), last.size(), last) != 0) {
        const std::string part = port.ReadSome(1 << 20);
        if (part.empty()) {
            break;
        }
        got += part;
    }
    return got;
}

std::string RealBusTest::BlockAnswer(size_t bytes) const
{
    const std::vector<uint8_t> pattern = usbsim::scpi::BlockPattern(mInstrument->Config().seed, bytes);
    const std::string digits = std::to_string(bytes);
    return "#" + std::to_string(digits.size()) + digits + std::string(pattern.begin(), pattern.end()) + "\n";
}

std::string BlockPayload(const std::string& answer)
{
    if (answer.size() < 2 || answer[0] != '#' || answer[1] < '1' || answer[1] > '9') {
        return {};
    }
    const size_t digits = size_t(answer[1] - '0');
    const size_t length = std::stoul(answer.substr(2, digits));
    return answer.substr(2 + digits, length);
}

bool WaitUntil(const std::function<bool()>& done, unsigned timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(kLookPeriod);
    }
    return true;
}

}  // namespace realtest
