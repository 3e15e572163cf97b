// USBTMC wire formats: what the instrument sees for a staged command and an
// answer request, which answer transfers are accepted, and the service
// request notification.
#include "tmc/tmc_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UCHAR>;

// Builds the number byte by byte, so neither the host's byte order nor the alignment of p matters.
// Each byte is widened to ULONG before its shift, which keeps a top byte of 0x80 or more out of a
// signed int's sign bit. Four bytes must be readable at p: F4 03 00 00 gives 0x3F4, or 1012.
ULONG ReadLe32(const UCHAR* p)
{
    return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
}

// Sends a command the way the link worker does: one message per piece, each
// built in the same buffer, which still holds the previous message's bytes.
std::vector<Bytes> SplitCommand(const std::string& text, UCHAR& lastTag)
{
    std::vector<Bytes> transfers;
    TmcOutMessage message;
    // The fill is nonzero so that a reserved or alignment byte the builder forgets to write shows
    // up as 0xAA where the tests expect 0.
    std::memset(&message, 0xAA, sizeof(message));
    const UCHAR* cursor = reinterpret_cast<const UCHAR*>(text.data());
    ULONG remaining = static_cast<ULONG>(text.size());
    // Empty text yields no transfers. Otherwise the loop ends because each message reports how
    // much text it took: 49 bytes go as 48 and then 1.
    while (remaining > 0) {
        ULONG carried = 0;
        // AdvanceTag runs once per message and changes the caller's counter, so tags run on from
        // one message, and from one command, to the next. The returned length covers header, text
        // and alignment bytes, while carried counts text alone; only carried may move the cursor.
        const ULONG length = BuildDevDepMsgOut(message, AdvanceTag(lastTag), cursor, remaining, &carried);
        const UCHAR* bytes = reinterpret_cast<const UCHAR*>(&message);
        // The bytes are copied out here because the next pass overwrites the same message.
        transfers.emplace_back(bytes, bytes + length);
        cursor += carried;
        remaining -= carried;
    }
    return transfers;
}

// The two vectors run in parallel, one entry per message. A transfer length is the 12-byte header
// plus the payload, rounded up to a multiple of 4: a payload of 5 gives 17 and so 20, and 48 gives
// exactly 60.
struct SplitCase {
    size_t commandLength;
    std::vector<ULONG> transferLengths;
    std::vector<ULONG> payloadLengths;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SplitCase; without it a failure would show the parameter as raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.commandLength << " bytes";
}

// A full 1024-byte staging buffer without a terminator: 21 full messages and a 16-byte one.
SplitCase FullStagingBuffer()
{
    // 21 times 48 is 1008, which leaves 16 of the 1024 bytes. Header and payload of the last
    // message make 28, already a multiple of 4, so it has no alignment bytes.
    SplitCase c{1024, std::vector<ULONG>(21, 60), std::vector<ULONG>(21, 48)};
    c.transferLengths.push_back(28);
    c.payloadLengths.push_back(16);
    return c;
}

class DevDepMsgOutSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(DevDepMsgOutSplit, MessagesCarryTheTextInPiecesOfAtMost48WithEomOnTheLast)
{
    const SplitCase& c = GetParam();
    std::string text;
    for (size_t i = 0; i < c.commandLength; i++) {
        // The alphabet's 26 letters do not divide 48 evenly, so a piece that repeated its
        // neighbour's text would be noticed: the first starts with 'A', the second with 'W' (48 %
        // 26 is 22).
        text.push_back(static_cast<char>('A' + i % 26));
    }
    UCHAR lastTag = 0;
    const std::vector<Bytes> transfers = SplitCommand(text, lastTag);

    // This has to stop the test on a mismatch, because the loop indexes the expected lengths by
    // message number.
    ASSERT_EQ(transfers.size(), c.transferLengths.size());
    size_t offset = 0;
    for (size_t i = 0; i < transfers.size(); i++) {
        SCOPED_TRACE("message " + std::to_string(i));
        const Bytes& t = transfers[i];
        const ULONG payload = c.payloadLengths[i];
        const bool last = i + 1 == transfers.size();
        // Also fatal, since the checks below read the header and payload at fixed offsets in t.
        ASSERT_EQ(t.size(), c.transferLengths[i]);
        EXPECT_EQ(t[0], DEV_DEP_MSG_OUT);
        // The counter started at 0, so message i carries tag i + 1. The longest case has 22
        // messages, well short of the wrap at 255.
        EXPECT_EQ(t[1], i + 1);
        // The complement is computed in a type wider than a byte and cut back to its low eight
        // bits: tag 1 gives 0xFE.
        EXPECT_EQ(t[2], UCHAR(~(i + 1)));
        EXPECT_EQ(t[3], 0);
        // The size field counts text only, without the header or the alignment bytes.
        EXPECT_EQ(ReadLe32(&t[4]), payload);
        EXPECT_EQ(t[8], last ? 0x01 : 0x00);
        EXPECT_EQ(t[9], 0);
        EXPECT_EQ(t[10], 0);
        EXPECT_EQ(t[11], 0);
        EXPECT_EQ(std::string(t.begin() + 12, t.begin() + 12 + payload), text.substr(offset, payload));
        // In a reused buffer these bytes hold old text unless they are cleared. In the 49-byte
        // case the second message carries one letter, and the three bytes after it would still be
        // 'B', 'C', 'D' from the first.
        for (size_t j = 12 + payload; j < t.size(); j++) {
            EXPECT_EQ(t[j], 0) << "alignment byte " << j;
        }
        offset += payload;
    }
    EXPECT_EQ(offset, text.size());
}

INSTANTIATE_TEST_SUITE_P(Commands, DevDepMsgOutSplit,
                         ::testing::Values(SplitCase{1, {16}, {1}}, SplitCase{4, {16}, {4}}, SplitCase{5, {20}, {5}},
                                           SplitCase{48, {60}, {48}}, SplitCase{49, {60, 16}, {48, 1}},
                                           SplitCase{100, {60, 60, 16}, {48, 48, 4}}, FullStagingBuffer()),
                         [](const ::testing::TestParamInfo<SplitCase>& info) {
                             return "Bytes" + std::to_string(info.param.commandLength);
                         });

TEST(DevDepMsgOut, FiveByteCommandIsTwentyBytesOnTheWire)
{
    UCHAR lastTag = 0;
    const std::vector<Bytes> transfers = SplitCommand("*IDN?", lastTag);
    // Spelled out byte by byte, independent of the arithmetic in the split test: tag 1 with its
    // complement 0xFE, size 5 low byte first, the end-of-message bit, the text, and three zeros
    // that take 17 bytes to 20.
    const Bytes expected = {0x01, 0x01, 0xFE, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00,
                            0x00, 0x00, '*',  'I',  'D',  'N',  '?',  0x00, 0x00, 0x00};
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0], expected);
}

TEST(DevDepMsgOut, NothingRemainingBuildsNoMessage)
{
    TmcOutMessage message;
    // Starts at a value that is not the answer, so the builder has to store the 0 itself. The null
    // cursor above it must not be read when nothing remains.
    ULONG carried = 7;
    EXPECT_EQ(BuildDevDepMsgOut(message, 1, nullptr, 0, &carried), 0u);
    EXPECT_EQ(carried, 0u);
}

TEST(TransferTag, CountsFromOneAndWrapsPast255ToOne)
{
    // Tag 0 is only the state before the first transfer and is never handed out: a byte counter
    // would go from 255 to 0, and the wrap has to skip on to 1.
    struct {
        UCHAR before;
        UCHAR after;
    } cases[] = {{0, 1}, {1, 2}, {254, 255}, {255, 1}};
    for (const auto& c : cases) {
        UCHAR lastTag = c.before;
        EXPECT_EQ(AdvanceTag(lastTag), c.after) << "after " << int(c.before);
        EXPECT_EQ(lastTag, c.after);
    }
}

TEST(TransferTag, OneCounterServesCommandsAndAnswerRequests)
{
    // Starting at 254 puts the wrap inside the command: its two messages take 255 and 1, and the
    // answer request built afterwards takes 2. A separate counter for requests would not arrive at
    // 2.
    UCHAR lastTag = 254;
    const std::vector<Bytes> command = SplitCommand(std::string(49, 'q'), lastTag);
    TmcBulkOutHeader request;
    BuildRequestDevDepMsgIn(request, AdvanceTag(lastTag), 1012);
    ASSERT_EQ(command.size(), 2u);
    EXPECT_EQ(command[0][1], 255);
    EXPECT_EQ(command[1][1], 1);
    EXPECT_EQ(command[1][2], 0xFE);
    EXPECT_EQ(request.bTag, 2);
    EXPECT_EQ(request.bTagInverse, 0xFD);
}

TEST(RequestDevDepMsgIn, IsTwelveBytesAskingForTheInTransferLessItsHeader)
{
    TmcBulkOutHeader header;
    std::memset(&header, 0xAA, sizeof(header));
    const ULONG readBufferSize = 1024;
    // The answer's own 12-byte header shares the IN transfer with the payload, so a 1024-byte read
    // may ask for 1012 bytes at most, which is 0x3F4 and appears as F4 03 on the wire.
    const ULONG length = BuildRequestDevDepMsgIn(header, 7, readBufferSize - TmcHeaderSize);
    const Bytes expected = {0x02, 0x07, 0xF8, 0x00, 0xF4, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(length, 12u);
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(&header);
    EXPECT_EQ(Bytes(bytes, bytes + length), expected);
}

// payloadLength and endOfMessage are compared only when status is STATUS_SUCCESS; in refused cases
// they are placeholders. The name becomes part of the test's name, so it must be unique and made
// of letters and digits.
struct AnswerCase {
    const char* name;
    ULONG length;  // bytes in the transfer
    // The payload size the header declares, which may disagree with the bytes that really came.
    ULONG transferSize;
    UCHAR attributes;
    NTSTATUS status;
    ULONG payloadLength;
    bool endOfMessage;
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class DevDepMsgIn : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DevDepMsgIn, HeaderDecidesWhetherTheTransferCarriesPayload)
{
    const AnswerCase& c = GetParam();
    // The buffer has at least 12 bytes even for shorter cases, so the header fields can be written
    // below; the parser is told only c.length. The 0xEE fill leaves the tag and reserved bytes at
    // values that must not affect the result.
    Bytes transfer(c.length < 12 ? 12 : c.length, 0xEE);
    transfer[0] = DEV_DEP_MSG_IN;
    std::memcpy(&transfer[4], &c.transferSize, 4);
    transfer[8] = c.attributes;
    // No successful case expects 0xDEAD, so a length the parser failed to store cannot pass.
    TmcAnswerPart part{0xDEAD, false};
    EXPECT_EQ(ParseDevDepMsgIn(transfer.data(), c.length, &part), c.status);
    if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(part.payloadLength, c.payloadLength);
        EXPECT_EQ(part.endOfMessage, c.endOfMessage);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, DevDepMsgIn,
    ::testing::Values(AnswerCase{"Empty", 0, 0, 0, STATUS_INVALID_BLOCK_LENGTH, 0, false},
                      AnswerCase{"ShorterThanHeader", 11, 0, 1, STATUS_INVALID_BLOCK_LENGTH, 0, false},
                      AnswerCase{"HeaderOnlyEmptyPayload", 12, 0, 1, STATUS_SUCCESS, 0, true},
                      AnswerCase{"PayloadPastTheEnd", 20, 9, 1, STATUS_INVALID_BLOCK_LENGTH, 0, false},
                      AnswerCase{"PayloadFillsTransfer", 20, 8, 0, STATUS_SUCCESS, 8, false},
                      AnswerCase{"AlignmentBytesIgnored", 20, 5, 1, STATUS_SUCCESS, 5, true},
                      AnswerCase{"SizeThatWouldWrap", 16, 0xFFFFFFF8u, 1, STATUS_INVALID_BLOCK_LENGTH, 0, false},
                      AnswerCase{"LargestSize", 16, 0xFFFFFFFFu, 1, STATUS_INVALID_BLOCK_LENGTH, 0, false},
                      AnswerCase{"OnlyBitZeroIsEom", 16, 4, 0xFE, STATUS_SUCCESS, 4, false},
                      AnswerCase{"LongTransfer", 1024, 1012, 1, STATUS_SUCCESS, 1012, true}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(DevDepMsgIn, MsgIdAndTagsOfTheAnswerAreNotChecked)
{
    // Tag and complement are both 0 here, which no valid pair can be, and the first byte is not
    // DEV_DEP_MSG_IN; the size and length alone decide acceptance.
    Bytes transfer = {0x7F, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 'a', 'b', 'c', 0};
    TmcAnswerPart part{};
    ASSERT_EQ(ParseDevDepMsgIn(transfer.data(), static_cast<ULONG>(transfer.size()), &part), STATUS_SUCCESS);
    EXPECT_EQ(part.payloadLength, 3u);
}

TEST(ServiceRequest, OnlyA0x81FirstByteCounts)
{
    struct {
        Bytes transfer;
        bool srq;
    } cases[] = {
        {{}, false}, {{0x82}, false}, {{0x81}, true}, {{0x81, 0x42}, true}, {{0x01, 0x81}, false}, {{0x00}, false},
    };
    for (const auto& c : cases) {
        // With this byte in place an empty transfer is judged by its length: code that looked at
        // the first byte before the length would report a service request.
        const UCHAR none = 0x81;  // what a zero-length transfer's buffer might still hold
        const UCHAR* data = c.transfer.empty() ? &none : c.transfer.data();
        EXPECT_EQ(IsServiceRequest(data, static_cast<ULONG>(c.transfer.size())), c.srq)
            << "transfer of " << c.transfer.size() << " bytes";
    }
}

TEST(ClassRequests, CarryTheCodesAndLengthsOfTheStandard)
{
    // The arguments are distinct numbers, so a swap would show: in the abort request the first one
    // lands in value and the second in index. The status check takes a single argument, which goes
    // to index, and leaves value 0.
    struct {
        const char* name;
        TmcClassRequest request;
        USHORT urbFunction;
        UCHAR code;
        USHORT value;
        USHORT index;
        ULONG length;
    } cases[] = {
        {"GET_CAPABILITIES", GetCapabilitiesRequest(2), 0x1B, 7, 0, 2, 24},
        {"INITIATE_ABORT_BULK_IN", InitiateAbortBulkInRequest(0xC4, 0x82), 0x1C, 3, 0xC4, 0x82, 2},
        {"CHECK_ABORT_BULK_IN_STATUS", CheckAbortBulkInStatusRequest(0x81), 0x1C, 4, 0, 0x81, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.request.urbFunction, c.urbFunction);
        EXPECT_EQ(c.request.request, c.code);
        EXPECT_EQ(c.request.value, c.value);
        EXPECT_EQ(c.request.index, c.index);
        EXPECT_EQ(c.request.transferFlags, 3u);
        EXPECT_EQ(c.request.length, c.length);
    }
}

}  // namespace
