// The USBTMC device side as the wire shows it: command messages assembled up
// to EOM, answers limited by TransferSize with bTag echoed, EOM on the last
// part, padding to four bytes, packet boundaries and the zero-length packet,
// bad bulk-OUT headers halting the endpoint.
#include "tests/usbsim/fixture.h"

namespace usbsim::test {
namespace {

// The speed decides the bulk packet size: 64 bytes at full speed and 512 at high speed.
TmcDeviceConfig AtSpeed(Speed speed)
{
    TmcDeviceConfig config;
    config.descriptors.speed = speed;
    return config;
}

// DATA:BLOC? n answers "#" + digits + n bytes + "\n".
size_t BlockAnswerLength(size_t n)
{
    // The 2 stands for '#' and the digit count, and the 1 for the line feed. For n = 47 that is 2
    // + 2 + 47 + 1 = 52.
    return 2 + std::to_string(n).size() + n + 1;
}

struct PacketCase {
    const char* name;
    Speed speed;
    size_t blockSize;
    // Expected packet sizes in order, where a 0 is the zero-length packet.
    std::vector<size_t> packets;
};

class PacketTest : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketTest, AnswerTransferEndsOnShortOrZeroLengthPacket)
{
    Host host(AtSpeed(GetParam().speed));
    ASSERT_EQ(host.Send("DATA:BLOC? " + std::to_string(GetParam().blockSize) + "\n"), OutStatus::Ack);
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    // 4096 is larger than any transfer in the cases, so the read has to end on a short or
    // zero-length packet and not because the host's buffer is full.
    InTransfer transfer = host.Read(kTmcBulkIn, 4096);
    EXPECT_EQ(transfer.packets, GetParam().packets);
    const size_t payload = BlockAnswerLength(GetParam().blockSize);
    // Rounds the payload up to a multiple of four: 53 becomes 56, and with the 12-byte header the
    // transfer is 68 bytes.
    EXPECT_EQ(transfer.bytes.size(), tmc::kHeaderSize + (payload + 3) / 4 * 4);
    EXPECT_EQ(host.Read(kTmcBulkIn, 4096).status, PacketStatus::Nak) << "nothing follows the transfer";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PacketTest,
    ::testing::Values(PacketCase{"FullSpeedOnePacket", Speed::Full, 10, {28}},              // 12 + 15 -> 28
                      PacketCase{"FullSpeedExactlyOnePacket", Speed::Full, 47, {64, 0}},    // 12 + 52 = 64
                      PacketCase{"FullSpeedOneOver", Speed::Full, 48, {64, 4}},             // 12 + 53 -> 68
                      PacketCase{"FullSpeedTwoPackets", Speed::Full, 110, {64, 64, 0}},     // 12 + 116 = 128
                      PacketCase{"HighSpeedExactlyOnePacket", Speed::High, 494, {512, 0}},  // 12 + 500 = 512
                      PacketCase{"HighSpeedShort", Speed::High, 100, {120}}),               // 12 + 106 -> 120
    [](const auto& info) { return std::string(info.param.name); });

TEST(FramingTest, AnswerHeaderEchoesTagAndCarriesSizeAndEom)
{
    Host host;
    ASSERT_EQ(host.Send("*IDN?\n"), OutStatus::Ack);
    // Request uses the tag after lastTag, so the answer must echo 0x37 with the inverse 0xFF -
    // 0x37 = 0xC8.
    host.lastTag = 0x36;
    ASSERT_EQ(host.Request(), OutStatus::Ack);  // tag 0x37
    InTransfer transfer = host.Read(kTmcBulkIn, 1024);
    ASSERT_GE(transfer.bytes.size(), tmc::kHeaderSize);
    tmc::BulkHeader header;
    std::memcpy(&header, transfer.bytes.data(), sizeof header);
    const std::string idn = "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n";
    EXPECT_EQ(header.MsgID, tmc::kDevDepMsgIn);
    EXPECT_EQ(header.bTag, 0x37);
    EXPECT_EQ(header.bTagInverse, 0xC8);
    EXPECT_EQ(header.reserved0, 0);
    // TransferSize counts the 49 payload bytes without the alignment. The transfer itself is 12 +
    // 52 = 64 bytes, so 3 zero bytes follow the text.
    EXPECT_EQ(Copy(header.TransferSize), idn.size());
    EXPECT_EQ(header.bmTransferAttributes, tmc::kEom);
    EXPECT_EQ(transfer.bytes.size() % 4, 0u);
    EXPECT_EQ(std::string(transfer.bytes.begin() + 12, transfer.bytes.begin() + 12 + idn.size()), idn);
    for (size_t i = 12 + idn.size(); i < transfer.bytes.size(); ++i)
        EXPECT_EQ(transfer.bytes[i], 0) << "alignment byte " << i;
}

TEST(FramingTest, TransferSizeLimitsEachPartAndEomMarksTheLast)
{
    Host host;
    // The answer is 5 + 300 + 1 = 306 bytes, which requests of 101 split into three full parts and
    // a last one of 3.
    const std::string expected = "#3300" + Text(scpi::BlockPattern(host.device.Config().seed, 300)) + "\n";
    ASSERT_EQ(host.Send("DATA:BLOC? 300\n"), OutStatus::Ack);
    std::string joined;
    std::vector<std::pair<uint32_t, bool>> parts;
    // Four rounds are expected. The limit of five ends the test if EOM never arrives.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(host.Request(101), OutStatus::Ack);
        Answer answer = host.ReadAnswer();
        EXPECT_EQ(answer.header.bTag, host.lastTag);
        // 101 is not a multiple of four, so each full part is padded to 104 and takes 116 bytes
        // with its header. Padding is per part and must not end up in the joined text.
        EXPECT_EQ(answer.length, 12 + (Copy(answer.header.TransferSize) + 3) / 4 * 4);
        parts.push_back({Copy(answer.header.TransferSize), answer.Eom()});
        joined += Text(answer.payload);
        if (answer.Eom())
            break;
    }
    EXPECT_EQ(parts, (std::vector<std::pair<uint32_t, bool>>{{101, false}, {101, false}, {101, false}, {3, true}}));
    EXPECT_EQ(joined, expected);
}

TEST(FramingTest, CommandAssembledAcrossMessagesUntilEom)
{
    Host host;
    // The cuts fall between a header and its parameter and in the middle of a header. The device
    // must join the raw bytes and parse nothing before EOM: the whole command is "*ESE 12;*ESE?".
    ASSERT_EQ(host.Send("*ESE", false), OutStatus::Ack);
    ASSERT_EQ(host.Send(" 12;*E", false), OutStatus::Ack);
    ASSERT_EQ(host.Send("SE?\n"), OutStatus::Ack);
    EXPECT_EQ(host.Query("*ESE?\n"), "12\n");
}

TEST(FramingTest, AnswerRequestWithNothingToSayEndsEmptyAndQueuesQueryUnterminated)
{
    Host host;
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    Answer answer = host.ReadAnswer();
    // A bare header with size 0 and EOM ends the host's read instead of leaving it waiting, and
    // the mistake is reported through the error queue.
    EXPECT_EQ(answer.length, 12u);
    EXPECT_EQ(Copy(answer.header.TransferSize), 0u);
    EXPECT_TRUE(answer.Eom());
    EXPECT_EQ(host.Query("SYST:ERR?\n"), "-420,\"Query UNTERMINATED\"\n");
}

TEST(FramingTest, ListenerHearsWhenAnAnswerIsQueued)
{
    Host host;
    ASSERT_EQ(host.Send("*OPC?\n"), OutStatus::Ack);
    // Having an answer is not enough. The listener is told once the host has also asked for it,
    // because bulk IN has nothing to send before that.
    EXPECT_TRUE(host.listener.ready.empty());
    ASSERT_EQ(host.Request(), OutStatus::Ack);
    EXPECT_EQ(host.listener.ready, std::vector<uint8_t>{kTmcBulkIn});
}

struct BadOutCase {
    const char* name;
    std::vector<uint8_t> transfer;
};

// Works on its own copy of the bytes. Offset 2 is bTagInverse, so the message needs at least three
// bytes.
std::vector<uint8_t> WithInverse(std::vector<uint8_t> bytes, uint8_t inverse)
{
    bytes[2] = inverse;
    return bytes;
}

class BadOutTest : public ::testing::TestWithParam<BadOutCase> {};

TEST_P(BadOutTest, HaltsBulkOutUntilClearedAndDropsThePartialCommand)
{
    Host host;
    ASSERT_EQ(host.Send("*ESE 5", false), OutStatus::Ack);  // a partial command
    EXPECT_EQ(host.Out(GetParam().transfer), OutStatus::Stall);
    EXPECT_TRUE(host.device.EndpointHalted(kTmcBulkOut));
    EXPECT_EQ(host.Send("*ESE 7\n"), OutStatus::Stall) << "halted until cleared";
    // Clearing the halt is the way back to a working endpoint. The *ESE 7 refused above must have
    // had no effect.
    EXPECT_EQ(host.Control(kStandardEndpointOut, kClearFeature, kFeatureEndpointHalt, kTmcBulkOut, 0).status,
              ControlStatus::Ack);
    EXPECT_FALSE(host.device.EndpointHalted(kTmcBulkOut));
    ASSERT_EQ(host.Send(";*ESE 9\n"), OutStatus::Ack);  // would be "*ESE 5;*ESE 9" had the start survived
    // The empty error queue shows that a bad header is reported by the stall alone and not also as
    // a SCPI error.
    EXPECT_EQ(host.Query("*ESE?;SYST:ERR?\n"), "9;0,\"No error\"\n");
}

INSTANTIATE_TEST_SUITE_P(
    Headers, BadOutTest,
    ::testing::Values(BadOutCase{"ShorterThanHeader", std::vector<uint8_t>(8, 0)},
                      BadOutCase{"WrongTagInverse",
                                 WithInverse(Host::Message(tmc::kDevDepMsgOut, 3, 4, tmc::kEom, "*CLS"), 0x00)},
                      BadOutCase{"TransferSizePastData", Host::Message(tmc::kDevDepMsgOut, 3, 9, tmc::kEom, "*CLS")},
                      BadOutCase{"UnknownMsgId", Host::Message(0x55, 3, 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FramingTest, AlignmentBytesAreNotPartOfTheCommand)
{
    Host host;
    // 12 + 6 bytes are padded to 20, which leaves two alignment bytes at offsets 18 and 19. If
    // they were read as text, the command would become "*ESE 399", which is out of range.
    std::vector<uint8_t> message = Host::Message(tmc::kDevDepMsgOut, 1, 6, tmc::kEom, "*ESE 3");
    message[12 + 6] = '9';  // junk in the alignment bytes
    message[12 + 7] = '9';
    ASSERT_EQ(host.Out(message), OutStatus::Ack);
    EXPECT_EQ(host.Query("*ESE?\n"), "3\n");
}

}  // namespace
}  // namespace usbsim::test
