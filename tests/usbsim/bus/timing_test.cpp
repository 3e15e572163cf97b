// The bus timing model: the schedule's arithmetic, and a 1 MiB answer that
// takes the time its frames take, whatever the host's tick.
#include "tests/usbsim/bus/bus_fixture.h"

#include "usbsim/bus_timing.h"

#include <cmath>

namespace bustest {
namespace {

using usbsim::BusSchedule;
using usbsim::Speed;

TEST(BusScheduleTest, PacketsFillFramesAndControlTransfersHaveTheirOwnBudget)
{
    enum class Kind { Packets, Control };
    struct Step {
        Kind kind;
        uint64_t nowUs;
        uint64_t count;
        uint64_t doneUs;
    };
    struct Case {
        const char* name;
        Speed speed;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"high speed: 13 packets a microframe",
         Speed::High,
         {{Kind::Packets, 0, 13, 125}, {Kind::Packets, 0, 1, 250}, {Kind::Packets, 0, 26, 500}}},
        {"full speed: 19 packets a frame", Speed::Full, {{Kind::Packets, 0, 19, 1000}, {Kind::Packets, 0, 20, 3000}}},
        {"an idle wire starts in the frame now is in",
         Speed::High,
         {{Kind::Packets, 0, 1, 125}, {Kind::Packets, 10030, 1, 10125}, {Kind::Packets, 10030, 12, 10125}}},
        {"a busy wire goes on where it was",
         Speed::Full,
         {{Kind::Packets, 0, 38, 2000}, {Kind::Packets, 1500, 1, 3000}}},
        {"control transfers: one a frame, beside the packets",
         Speed::High,
         {{Kind::Control, 0, 1, 125}, {Kind::Control, 0, 1, 250}, {Kind::Packets, 0, 13, 125}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        BusSchedule schedule(test.speed);
        for (const Step& step : test.steps) {
            const uint64_t done =
                step.kind == Kind::Packets ? schedule.Packets(step.nowUs, step.count) : schedule.Control(step.nowUs);
            EXPECT_EQ(done, step.doneUs) << "at " << step.nowUs << " us, " << step.count;
        }
    }
}

class BusTimingTest : public ConfiguredBusTest {
protected:
    void SetUp() override
    {
        options.timing = true;
        ConfiguredBusTest::SetUp();
    }

    // The bus time (100 ns) a bulk transfer on the endpoint completed at, the latest.
    int64_t CompletedAt(UCHAR endpoint)
    {
        int64_t at = -1;
        for (const usbsim::UrbEvent& event : bus->Trace().Completions(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)) {
            if (event.endpoint == endpoint) {
                at = event.time;
            }
        }
        return at;
    }
};

// From the request for it to its last packet, a high-speed answer takes
// its packets over 13 a microframe, within one microframe, at the 1 ms tick
// and at the 15.625 ms tick alike.
TEST_F(BusTimingTest, AMebibyteAnswerTakesTheTimeItsFramesTake)
{
    constexpr size_t kBlock = size_t(1) << 20;
    constexpr int64_t kMicroframe = 1250;  // 100 ns units
    const std::string query = "DATA:BLOC? " + std::to_string(kBlock) + "\n";
    const size_t text = 2 + std::to_string(kBlock).size() + kBlock + 1;  // "#7", the digits, the block, the line end
    const size_t transfer = usbsim::tmc::kHeaderSize + (text + 3) / 4 * 4;
    const size_t packets = transfer / 512 + 1;  // the last one short, or a zero-length one

    std::vector<uint8_t> buffer(transfer + 512);
    URB inUrb = TransferUrb(pipes.bulkIn, buffer.data(), ULONG(buffer.size()), true);
    UrbCall in(pdo, &inUrb);
    ASSERT_EQ(in.Send(), STATUS_PENDING);  // in flight before the answer exists, as the driver keeps it
    Send(query.c_str(), false);
    std::vector<uint8_t> request = RequestDevDepMsgIn(++tag, uint32_t(kBlock + 100));
    URB out = TransferUrb(pipes.bulkOut, request.data(), ULONG(request.size()), false);
    ASSERT_EQ(SubmitAndWait(pdo, &out), STATUS_SUCCESS);
    const int64_t requested = CompletedAt(kBulkOut);
    ASSERT_EQ(in.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(inUrb.UrbBulkOrInterruptTransfer.TransferBufferLength, transfer);

    const double predicted = double(packets) / 13.0 * double(kMicroframe);
    const int64_t took = CompletedAt(kBulkIn) - requested;
    EXPECT_NEAR(double(took), predicted, double(kMicroframe)) << "took " << took / 10 << " us";
    EXPECT_GE(host::Now(), CompletedAt(kBulkIn)) << "completed once its frames had passed";
}

}  // namespace
}  // namespace bustest
