// The device as the bus uses it: listeners that call straight back into the
// device, and calls from several threads at once.
#include "tests/usbsim/fixture.h"

#include <thread>

namespace usbsim::test {
namespace {

// Takes every packet the moment the device says one is there, from inside
// the notification, as a bus completing a pended transfer would.
class EagerReader : public DeviceListener {
public:
    explicit EagerReader(TmcDevice& device) : device(device) {}
    void InReady(uint8_t endpoint) override
    {
        for (InPacket p = device.DataIn(endpoint, 0); p.status == PacketStatus::Data; p = device.DataIn(endpoint, 0))
            received[endpoint].insert(received[endpoint].end(), p.data.begin(), p.data.end());
    }
    void Detached() override { stillAttached = device.Attached(); }
    TmcDevice& device;
    std::map<uint8_t, std::vector<uint8_t>> received;
    bool stillAttached = true;
};

TEST(ListenerTest, MayCallBackIntoTheDevice)
{
    Host host;
    EagerReader reader(host.device);
    host.device.SetListener(&reader);
    ASSERT_EQ(host.Send("*CLS;*ESE 1;*SRE 32;*OPC\n"), OutStatus::Ack);
    EXPECT_EQ(reader.received[kTmcInterruptIn], (std::vector<uint8_t>{0x81, 0x60}));
    ASSERT_EQ(host.Send("*OPC?\n"), OutStatus::Ack);
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    ASSERT_EQ(reader.received[kTmcBulkIn].size(), 16u);
    EXPECT_EQ(reader.received[kTmcBulkIn][12], '1');
    host.device.EditFaults([](Faults& f) { f.vanish = VanishPoint::OnCommandMessage; });
    EXPECT_EQ(host.Send("*CLS\n"), OutStatus::Gone);
    EXPECT_FALSE(reader.stillAttached);
}

TEST(ThreadTest, QueriesAndStatusPollsFromTwoThreads)
{
    Host host;
    constexpr int kRounds = 200;
    std::thread poller([&] {
        for (int i = 0; i < kRounds; ++i) {
            host.device.Control({kClassInterfaceIn, tmc::kReadStatusByte, 2, 0, 3}, {}, 0);
            host.device.DataIn(kTmcInterruptIn, 0);
            host.device.NextEventMs();
        }
    });
    int answered = 0;
    for (int i = 0; i < kRounds; ++i)
        answered += host.Query("*OPC?\n") == "1\n" ? 1 : 0;
    poller.join();
    EXPECT_EQ(answered, kRounds);
}

}  // namespace
}  // namespace usbsim::test
