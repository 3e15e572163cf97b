// The COM port end to end through the Win32-style API only, as a Windows
// program uses it: the name from the SERIALCOMM map, CreateFileW, WriteFile
// of a query, ReadFile of the instrument's answer, and CloseHandle.
#include "tests/serial/port/port_fixture.h"

#include "usbsim/com_client.h"
#include "usbsim/scpi_instrument.h"

#include <gmock/gmock.h>

#include <cstring>

namespace porttest {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

using ComPortTest = PortTest;

constexpr DWORD kAnswerWaitMs = 5000;

TEST_F(ComPortTest, IdentificationQueryThroughTheSerialCommName)
{
    const usbsim::PluggedDevice plugged = Plug();
    ASSERT_EQ(plugged.arrival, host::Arrival::Started);
    const std::vector<std::u16string> names = usbsim::SerialCommNames();
    ASSERT_EQ(names.size(), 1u);

    usbsim::ComClient port;
    ASSERT_TRUE(port.Open(names[0])) << port.LastError();
    ASSERT_TRUE(port.SetTimeouts(usbsim::FirstBytesTimeouts(kAnswerWaitMs)));
    ASSERT_TRUE(port.Write("*IDN?\n"));
    EXPECT_EQ(port.ReadLine(), "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");
    port.Close();
}

// Programs that list COM ports by their interface class open them by the
// interface's name.
TEST_F(ComPortTest, IdentificationQueryThroughTheComPortInterface)
{
    const usbsim::PluggedDevice plugged = Plug();
    const std::vector<std::u16string> interfaces = Interfaces(GUID_DEVINTERFACE_COMPORT);
    ASSERT_EQ(interfaces.size(), 1u);
    usbsim::ComClient port;
    ASSERT_TRUE(port.Open(interfaces[0])) << port.LastError();
    ASSERT_TRUE(port.SetTimeouts(usbsim::FirstBytesTimeouts(kAnswerWaitMs)));
    ASSERT_TRUE(port.Write("*IDN?\n"));
    EXPECT_EQ(port.ReadLine(), "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");
}

struct BlockCase {
    const char* name;
    std::vector<Preset> presets;
    size_t bytes;
};

class BinaryBlock : public PortTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BinaryBlock, ReadCompletelyAndByteExact)
{
    const BlockCase& c = GetParam();
    const usbsim::PluggedDevice plugged = Plug("ZS000001", c.presets);
    ASSERT_EQ(plugged.arrival, host::Arrival::Started);
    usbsim::ComClient port;
    ASSERT_TRUE(port.Open(usbsim::SerialCommNames().at(0)));
    ASSERT_TRUE(port.SetTimeouts(usbsim::FirstBytesTimeouts(kAnswerWaitMs)));
    ASSERT_TRUE(port.Write("DATA:BLOC? " + std::to_string(c.bytes) + "\n"));
    std::string answer;
    ASSERT_TRUE(port.ReadBlock(&answer)) << answer.size() << " bytes came";
    const std::string header = "#" + std::to_string(std::to_string(c.bytes).size()) + std::to_string(c.bytes);
    ASSERT_THAT(answer, StartsWith(header));
    const std::vector<uint8_t> expected = usbsim::scpi::BlockPattern(mDevices.back()->Config().seed, c.bytes);
    ASSERT_EQ(answer.size(), header.size() + c.bytes + 1);
    EXPECT_EQ(std::memcmp(answer.data() + header.size(), expected.data(), c.bytes), 0);
    EXPECT_EQ(answer.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, BinaryBlock,
    ::testing::Values(BlockCase{"TenMegabytesDefaultBuffers", {}, 10'000'000},
                      BlockCase{"TenMegabytesLargeLinkBuffers", {Number(u"ReadBufferSize", 128000)}, 10'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace porttest
