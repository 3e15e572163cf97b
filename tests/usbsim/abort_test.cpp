// INITIATE_ABORT_BULK_IN and CHECK_ABORT_BULK_IN_STATUS: the statuses for
// each state of the Bulk-IN side, the drain of data already in the FIFO,
// what is dropped, and scripted statuses.
#include "tests/usbsim/fixture.h"

namespace usbsim::test {
namespace {

// Holds the two bytes of an INITIATE_ABORT_BULK_IN answer: the status, then the tag the device
// reports. Initiate returns {0, 0} when the answer has another length.
struct AbortReply {
    uint8_t status;
    uint8_t bTag;
};

AbortReply Initiate(Host& host, uint8_t bTag)
{
    // The setup packet carries the tag to abort in wValue and the endpoint in wIndex, and wLength
    // asks for exactly the two reply bytes.
    ControlReply reply = host.Control(kClassEndpointIn, tmc::kInitiateAbortBulkIn, bTag, kTmcBulkIn, 2);
    EXPECT_EQ(reply.status, ControlStatus::Ack);
    EXPECT_EQ(reply.data.size(), 2u);
    // EXPECT_EQ records a failure but does not return, so the size is tested again before the two
    // bytes are indexed.
    return reply.data.size() == 2 ? AbortReply{reply.data[0], reply.data[1]} : AbortReply{0, 0};
}

tmc::CheckAbortBulkInReply Check(Host& host)
{
    ControlReply reply = host.Control(kClassEndpointIn, tmc::kCheckAbortBulkInStatus, 0, kTmcBulkIn, 8);
    tmc::CheckAbortBulkInReply check{};
    EXPECT_EQ(reply.data.size(), sizeof check);
    // The copy is bounded by both sizes: a short reply leaves the remaining fields zero, and a
    // long one cannot run past the struct.
    std::memcpy(&check, reply.data.data(), std::min(reply.data.size(), sizeof check));
    return check;
}

enum class Situation { Idle, AnswerInFifo, AnswerDelayed, AnswerFullyRead };

// Brings the Bulk-IN side into one situation. The ASSERTs need a void function and leave only
// Arrange when they fail, so the calling test still runs on.
void Arrange(Host& host, Situation situation)
{
    if (situation == Situation::Idle)
        return;
    // The host clock stays at 0 in these cases, so an answer held back for 1000 ms is still
    // pending when the abort arrives. The delay has to be set before the request goes out.
    if (situation == Situation::AnswerDelayed)
        host.device.EditFaults([](Faults& f) { f.answerDelayMs = 1000; });
    ASSERT_EQ(host.Send("*IDN?\n"), OutStatus::Ack);
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    if (situation == Situation::AnswerFullyRead)
        host.ReadAnswer();
}

struct StatusCase {
    const char* name;
    Situation situation;
    int tagOffset;  // from the tag of the answer request
    uint8_t expected;
};

class InitiateStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(InitiateStatusTest, AnswersTheStatusOfTheBulkInSide)
{
    Host host;
    Arrange(host, GetParam().situation);
    // Send takes tag 1 and Request tag 2, so offset 0 aborts tag 2, offset 1 gives 3 (never used)
    // and offset -1 gives 1, the tag of the command message. Without any transfer lastTag is still
    // 0.
    const uint8_t tag = static_cast<uint8_t>(host.lastTag + GetParam().tagOffset);
    AbortReply reply = Initiate(host, tag);
    EXPECT_EQ(reply.status, GetParam().expected);
    EXPECT_EQ(reply.bTag, tag);
}

// Success needs an answer in the FIFO or pending, and its own tag. With nothing in progress the
// status is Failed whatever the tag, while a wrong tag during an answer gives
// TransferNotInProgress.
INSTANTIATE_TEST_SUITE_P(
    States, InitiateStatusTest,
    ::testing::Values(StatusCase{"NothingInProgress", Situation::Idle, 0, tmc::kStatusFailed},
                      StatusCase{"AnswerAlreadyRead", Situation::AnswerFullyRead, 0, tmc::kStatusFailed},
                      StatusCase{"AnswerInFifo", Situation::AnswerInFifo, 0, tmc::kStatusSuccess},
                      StatusCase{"AnswerNotYetBuilt", Situation::AnswerDelayed, 0, tmc::kStatusSuccess},
                      StatusCase{"OtherTagInFifo", Situation::AnswerInFifo, 1, tmc::kStatusTransferNotInProgress},
                      StatusCase{"OtherTagPending", Situation::AnswerDelayed, -1, tmc::kStatusTransferNotInProgress}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AbortTest, CheckIsPendingUntilTheFifoIsDrained)
{
    Host host(TmcDeviceConfig{}, true);
    ASSERT_EQ(host.Send("DATA:BLOC? 2000\n"), OutStatus::Ack);
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    // The 512-byte buffer is full after one packet, so Read stops there and the rest of the
    // 1024-byte transfer (12 header + 1012 payload) stays in the FIFO.
    InTransfer first = host.Read(kTmcBulkIn, 512);  // one packet of the answer
    ASSERT_EQ(first.bytes.size(), 512u);
    ASSERT_EQ(Initiate(host, host.lastTag).status, tmc::kStatusSuccess);

    tmc::CheckAbortBulkInReply pending = Check(host);
    EXPECT_EQ(pending.USBTMC_status, tmc::kStatusPending);
    EXPECT_EQ(pending.bmAbortBulkIn, 1);
    // NBYTES_RXD counts payload without the header: 512 bytes sent minus 12 gives 500, and 1012
    // once the whole transfer is out.
    EXPECT_EQ(Copy(pending.NBYTES_RXD), 500u);

    // The buffer is larger than what is left, so the read goes on until a short packet or a NAK
    // and leaves the FIFO empty. Only then may the check report success.
    InTransfer rest = host.Read(kTmcBulkIn, 4096);  // the host drains the FIFO
    EXPECT_EQ(first.bytes.size() + rest.bytes.size(), 12u + 1012u);
    tmc::CheckAbortBulkInReply done = Check(host);
    EXPECT_EQ(done.USBTMC_status, tmc::kStatusSuccess);
    EXPECT_EQ(done.bmAbortBulkIn, 0);
    EXPECT_EQ(Copy(done.NBYTES_RXD), 1012u);

    // The rest of the 2000-byte answer went with the abort.
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    Answer answer = host.ReadAnswer();
    EXPECT_EQ(Copy(answer.header.TransferSize), 0u);
    EXPECT_TRUE(answer.Eom());
}

TEST(AbortTest, AbortedAnswerRequestNeverAnswers)
{
    Host host;
    host.device.EditFaults([](Faults& f) { f.answerDelayMs = 50; });
    ASSERT_EQ(host.Send("*IDN?\n"), OutStatus::Ack);
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    ASSERT_EQ(Initiate(host, host.lastTag).status, tmc::kStatusSuccess);
    // The answer was not built yet, so there is nothing to drain and the first check already
    // succeeds.
    EXPECT_EQ(Check(host).USBTMC_status, tmc::kStatusSuccess);
    // The answer would have been due at 50 ms. Servicing at 100 would bring it out if the abort
    // had left the request pending, and the empty NextEventMs shows that no timer is left either.
    host.now = 100;
    host.device.Service(host.now);
    EXPECT_EQ(host.device.DataIn(kTmcBulkIn, host.now).status, PacketStatus::Nak);
    EXPECT_FALSE(host.device.NextEventMs().has_value());
}

// The last part of a response went without EOM: the end-of-message
// transfer still owed keeps the transfer in progress, and an abort drops it
// instead of leaving it to answer the next request.
TEST(AbortTest, AnOwedEndOfMessageIsInProgressAndGoesWithTheAbort)
{
    Host host;
    host.device.EditFaults([](Faults& f) { f.endInEmptyPart = true; });
    ASSERT_EQ(host.Send("*IDN?\n"), OutStatus::Ack);
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    Answer part = host.ReadAnswer();
    ASSERT_FALSE(part.Eom());
    ASSERT_EQ(Text(part.payload), "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n");
    EXPECT_EQ(Initiate(host, static_cast<uint8_t>(host.lastTag + 1)).status, tmc::kStatusTransferNotInProgress);
    EXPECT_EQ(Initiate(host, host.lastTag).status, tmc::kStatusSuccess);
    EXPECT_EQ(Check(host).USBTMC_status, tmc::kStatusSuccess);
    host.device.EditFaults([](Faults& f) { f.endInEmptyPart = false; });
    ASSERT_EQ(host.Send("*STB?\n"), OutStatus::Ack);
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    Answer next = host.ReadAnswer();
    EXPECT_TRUE(next.Eom());
    EXPECT_EQ(Text(next.payload), "0\n") << "the next query's own answer, not the owed end";
}

TEST(AbortTest, ScriptedStatusesReplaceTheComputedOnes)
{
    Host host;
    host.device.EditFaults([](Faults& f) {
        // Each list is used from the front, one status per request. When it runs out, the device
        // computes the status again, which is why the fourth check below still succeeds.
        f.initiateAbortStatus = {tmc::kStatusFailed, tmc::kStatusSuccess};
        f.checkAbortStatus = {tmc::kStatusPending, tmc::kStatusPending, tmc::kStatusSuccess};
    });
    ASSERT_EQ(host.Send("*IDN?\n"), OutStatus::Ack);
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    EXPECT_EQ(Initiate(host, host.lastTag).status, tmc::kStatusFailed);
    // A failed initiate aborts nothing: the answer is still there.
    EXPECT_EQ(Text(host.ReadAnswer().payload).substr(0, 8), "Zorvsim,");
    // Tag 200 belongs to no request and the answer has been read, so this success can only come
    // from the script.
    EXPECT_EQ(Initiate(host, 200).status, tmc::kStatusSuccess);
    std::vector<uint8_t> checks;
    for (int i = 0; i < 4; ++i)
        checks.push_back(Check(host).USBTMC_status);
    EXPECT_EQ(checks, (std::vector<uint8_t>{tmc::kStatusPending, tmc::kStatusPending, tmc::kStatusSuccess,
                                            tmc::kStatusSuccess}));
}

}  // namespace
}  // namespace usbsim::test
