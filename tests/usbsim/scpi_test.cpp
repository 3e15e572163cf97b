// The SCPI instrument on its own: common commands over the status
// registers, the error queue, message units joined by ';', the measurement
// and binary block queries, and the service request condition.
#include "usbsim/scpi_instrument.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace usbsim::scpi {
namespace {

// Shared by the fixture and BlockTest, so the expected block can be generated again with the same
// seed.
constexpr uint64_t kSeed = 0x1234;

// gtest builds a new fixture for each test, so every test starts with an instrument in its
// power-on state, with event bit 128 set. Tests that compare exact event values therefore send
// *CLS first.
class InstrumentTest : public ::testing::Test {
protected:
    // Executes text and returns the whole response message it produced.
    std::string Ask(const std::string& text)
    {
        instrument.Execute(text);
        std::string response;
        // A command without a response never enters the loop and yields an empty string. Stopping
        // at part.end keeps one call to one response message.
        while (instrument.ResponsePending()) {
            ResponsePart part = instrument.TakeResponse(SIZE_MAX);
            response.append(part.bytes.begin(), part.bytes.end());
            if (part.end)
                break;
        }
        return response;
    }

    std::vector<std::string> DrainErrors()
    {
        std::vector<std::string> errors;
        // Each SYST:ERR? removes the entry it reports, so the loop ends once the queue is empty.
        // Entries keep their line feed, which the expected strings must include.
        for (std::string error = Ask("SYST:ERR?"); error != "0,\"No error\"\n"; error = Ask("SYST:ERR?"))
            errors.push_back(error);
        return errors;
    }

    Instrument instrument{{"Maker", "Model", "SN42", "2.1"}, kSeed};
};

TEST_F(InstrumentTest, IdentifiesItself)
{
    EXPECT_EQ(Ask("*IDN?"), "Maker,Model,SN42,2.1\n");
}

struct ExchangeCase {
    const char* name;
    std::vector<const char*> setup;  // executed first, their responses read and dropped
    const char* query;
    const char* response;
};

class ExchangeTest : public InstrumentTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTest, Answers)
{
    // Uses Ask and not Execute, because an unread response to a setup query would be interrupted
    // by the next message and add error -410.
    for (const char* text : GetParam().setup)
        Ask(text);
    EXPECT_EQ(Ask(GetParam().query), GetParam().response);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, ExchangeTest,
    ::testing::Values(ExchangeCase{"PowerOnSetsPon", {}, "*ESR?", "128\n"},
                      ExchangeCase{"ReadingEsrClearsIt", {"*ESR?"}, "*ESR?", "0\n"},
                      ExchangeCase{"EventEnableReadsBack", {"*ESE 36"}, "*ESE?", "36\n"},
                      ExchangeCase{"EnableValuesRound", {"*ESE 3.6"}, "*ESE?", "4\n"},
                      ExchangeCase{"ServiceEnableIgnoresBit6", {"*SRE 255"}, "*SRE?", "191\n"},
                      ExchangeCase{"OpcSetsItsEvent", {"*CLS", "*OPC"}, "*ESR?", "1\n"},
                      ExchangeCase{"ClsClearsEvents", {"*OPC", "*CLS"}, "*ESR?", "0\n"},
                      ExchangeCase{"ErrorSetsEav", {"*CLS", "BOGUS"}, "*STB?", "4\n"},
                      ExchangeCase{"ClsEmptiesErrorQueue", {"BOGUS", "*CLS"}, "SYST:ERR?", "0,\"No error\"\n"},
                      ExchangeCase{"EnabledEventSetsEsb", {"*CLS", "*ESE 1", "*OPC"}, "*STB?", "32\n"},
                      ExchangeCase{"DisabledEventLeavesEsb", {"*CLS", "*ESE 4", "*OPC"}, "*STB?", "0\n"},
                      ExchangeCase{"EnabledSummarySetsMss", {"*CLS", "*ESE 1", "*SRE 32", "*OPC"}, "*STB?", "96\n"},
                      ExchangeCase{"StbDoesNotClear", {"*CLS", "*ESE 1", "*OPC", "*STB?"}, "*STB?", "32\n"},
                      ExchangeCase{"RstKeepsStatus", {"*ESE 8", "*RST"}, "*ESE?", "8\n"},
                      ExchangeCase{"OpcQuery", {}, "*OPC?", "1\n"},
                      ExchangeCase{"WaiDoesNothing", {}, "*WAI;*OPC?", "1\n"},
                      ExchangeCase{"SelfTestPasses", {}, "*TST?", "0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers of one message are joined by ';' and closed by one line feed, so "*OPC?;*ESE 4;*ESE?"
// gives "1;4\n". Header nodes are accepted in short or long form and in either case, and optional
// ones such as SOURce and LEVel may be left out: "VOLT 1.5" and "Source:Voltage:Level 2" set the
// same level.
INSTANTIATE_TEST_SUITE_P(
    Parsing, ExchangeTest,
    ::testing::Values(
        ExchangeCase{"UnitsJoinedBySemicolon", {}, "*OPC?;*ESE 4;*ESE?", "1;4\n"},
        ExchangeCase{"EmptyUnitsSkipped", {}, "*ESE 2;;*ESE? ;", "2\n"},
        ExchangeCase{"LowerCaseCommon", {"*ese 5"}, "*ese?", "5\n"},
        ExchangeCase{"LineFeedsEndMessages", {"*ESE 1\n*ESE 3\n"}, "*ESE?", "3\n"},
        ExchangeCase{"CarriageReturnIgnored", {}, "*OPC?\r\n", "1\n"},
        ExchangeCase{"ShortForm", {"VOLT 1.5"}, "MEAS:VOLT?", "+1.500000E+00\n"},
        ExchangeCase{"LongFormMixedCase", {"Source:Voltage:Level 2"}, "measure:voltage:dc?", "+2.000000E+00\n"},
        ExchangeCase{"LeadingColon", {":SOUR:VOLT -3e-1"}, ":SOUR:VOLT?", "-3.000000E-01\n"},
        ExchangeCase{"RstResetsLevel", {"VOLT 4", "*RST"}, "MEAS:VOLT?", "+0.000000E+00\n"},
        ExchangeCase{"ErrorNextForm", {"*CLS", "NOPE"}, "SYSTem:ERRor:NEXT?", "-113,\"Undefined header\"\n"},
        ExchangeCase{"ErrorCount", {"*CLS", "NOPE", "NOPE"}, "SYST:ERR:COUN?", "2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
    const char* command;
    int error;
    // Compared with the whole event register, so a second bit set by the same command would fail
    // the test.
    uint8_t eventBit;
};

class CommandErrorTest : public InstrumentTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CommandErrorTest, QueuesOneErrorAndItsEventBit)
{
    // Removes the power-on bit 128 and any queued errors, so that what follows comes from the
    // command under test.
    Ask("*CLS");
    // Execute leaves a response pending, which the next line can then detect. Ask would have read
    // it away.
    instrument.Execute(GetParam().command);
    EXPECT_FALSE(instrument.ResponsePending());
    std::vector<std::string> expected{std::to_string(GetParam().error) + ",\"" +
                                      std::string(ErrorMessage(GetParam().error)) + "\"\n"};
    // to_string promotes the uint8_t to int, so the bit is written as a number and not as a
    // character.
    EXPECT_EQ(Ask("*ESR?"), std::to_string(GetParam().eventBit) + "\n");
    EXPECT_EQ(DrainErrors(), expected);
}

INSTANTIATE_TEST_SUITE_P(Errors, CommandErrorTest,
                         ::testing::Values(ErrorCase{"FETCH:EVERYTHING?", kUndefinedHeader, kCommandError},
                                           ErrorCase{"SYS:ERR?", kUndefinedHeader, kCommandError},
                                           ErrorCase{"SYST:ERR", kUndefinedHeader, kCommandError},
                                           ErrorCase{"SYST::ERR?", kUndefinedHeader, kCommandError},
                                           ErrorCase{"*ESE", kMissingParameter, kCommandError},
                                           ErrorCase{"*IDN? 5", kParameterNotAllowed, kCommandError},
                                           ErrorCase{"*ESE abc", kDataTypeError, kCommandError},
                                           ErrorCase{"*ESE \"1;2\"", kDataTypeError, kCommandError},
                                           ErrorCase{"VOLT inf", kDataTypeError, kCommandError},
                                           ErrorCase{"*ESE 256", kDataOutOfRange, kExecutionError},
                                           ErrorCase{"*SRE -1", kDataOutOfRange, kExecutionError},
                                           ErrorCase{"VOLT 5000", kDataOutOfRange, kExecutionError},
                                           ErrorCase{"DATA:BLOC? -1", kDataOutOfRange, kExecutionError},
                                           ErrorCase{"DATA:BLOC? 16777217", kDataOutOfRange, kExecutionError}));

TEST_F(InstrumentTest, ErrorQueuePopsOldestFirstAndReportsOverflowLast)
{
    Ask("*CLS");
    Ask("*ESE");  // -109
    // With the -109 above this makes 13 errors, which must be more than kCapacity for the overflow
    // to happen.
    for (int i = 0; i < 12; ++i)
        Ask("NOPE");
    std::vector<std::string> errors = DrainErrors();
    ASSERT_EQ(errors.size(), ErrorQueue::kCapacity);
    EXPECT_EQ(errors.front(), "-109,\"Missing parameter\"\n");
    // The overflow entry takes just the last slot. The one before it is still an ordinary error,
    // and the oldest stays in front.
    EXPECT_EQ(errors[ErrorQueue::kCapacity - 2], "-113,\"Undefined header\"\n");
    EXPECT_EQ(errors.back(), "-350,\"Queue overflow\"\n");
}

TEST_F(InstrumentTest, CommandsAfterAFailedUnitStillRun)
{
    // The failed unit adds nothing to the response, not even a separator, and the units after it
    // still take effect.
    EXPECT_EQ(Ask("NOPE;*ESE 7;*ESE?"), "7\n");
}

TEST_F(InstrumentTest, NewMessageInterruptsUnreadResponse)
{
    // Leaves the response unread on purpose. The next message must drop it, return its own answer
    // alone and queue -410.
    instrument.Execute("*IDN?");
    EXPECT_EQ(Ask("*OPC?"), "1\n");
    EXPECT_EQ(DrainErrors(), std::vector<std::string>{"-410,\"Query INTERRUPTED\"\n"});
}

TEST_F(InstrumentTest, ResponseTakenInPartsEndsOnlyWithItsLastByte)
{
    instrument.Execute("*IDN?");  // 21 bytes with the line feed
    std::string joined;
    std::vector<bool> ends;
    while (instrument.ResponsePending()) {
        // 21 bytes in parts of at most 8 come out as 8, 8 and 5, so just the third part carries
        // the end flag.
        ResponsePart part = instrument.TakeResponse(8);
        joined.append(part.bytes.begin(), part.bytes.end());
        ends.push_back(part.end);
    }
    EXPECT_EQ(joined, "Maker,Model,SN42,2.1\n");
    EXPECT_EQ(ends, (std::vector<bool>{false, false, true}));
}

TEST_F(InstrumentTest, DiscardDropsOnlyTheCurrentResponse)
{
    instrument.Execute("*IDN?");
    // Takes 4 of the 21 bytes so that the discard meets a response that is already partly read.
    instrument.TakeResponse(4);
    instrument.DiscardCurrentResponse();
    EXPECT_FALSE(instrument.ResponsePending());
    // Unlike a new message arriving over an unread response, an explicit discard must queue no
    // error.
    EXPECT_EQ(DrainErrors(), std::vector<std::string>{});
}

struct BlockCase {
    size_t size;
    // An IEEE 488.2 definite length header: '#', the number of digits in the size, then the size.
    // 10 has two digits, which gives "#210".
    const char* prefix;
};

class BlockTest : public InstrumentTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockTest, DefiniteLengthBlockOfSeededPattern)
{
    const size_t size = GetParam().size;
    std::string response = Ask("DATA:BLOC? " + std::to_string(size));
    std::string prefix = GetParam().prefix;
    // The extra byte is the closing line feed, which the size in the header does not count. It is
    // an ASSERT because the substr calls below rely on the length.
    ASSERT_EQ(response.size(), prefix.size() + size + 1);
    EXPECT_EQ(response.substr(0, prefix.size()), prefix);
    std::vector<uint8_t> pattern = BlockPattern(kSeed, size);
    EXPECT_EQ(response.substr(prefix.size(), size), std::string(pattern.begin(), pattern.end()));
    EXPECT_EQ(response.back(), '\n');
}

// 9 and 10 lie on either side of the step to a second size digit, and 0 must still produce a
// header and a line feed around an empty block.
INSTANTIATE_TEST_SUITE_P(Sizes, BlockTest,
                         ::testing::Values(BlockCase{0, "#10"}, BlockCase{1, "#11"}, BlockCase{9, "#19"},
                                           BlockCase{10, "#210"}, BlockCase{1000, "#41000"},
                                           BlockCase{123457, "#6123457"}));

TEST(BlockPatternTest, DependsOnSeedAndIsPrefixStable)
{
    std::vector<uint8_t> shortBlock = BlockPattern(7, 100);
    std::vector<uint8_t> longBlock = BlockPattern(7, 1000);
    // The first 100 bytes must not depend on the requested size, so blocks of different lengths
    // from one seed can be compared.
    EXPECT_TRUE(std::equal(shortBlock.begin(), shortBlock.end(), longBlock.begin()));
    EXPECT_NE(BlockPattern(8, 100), shortBlock);
    // not a constant or short-period fill
    EXPECT_NE(std::vector<uint8_t>(longBlock.begin(), longBlock.begin() + 8),
              std::vector<uint8_t>(longBlock.begin() + 8, longBlock.begin() + 16));
}

TEST_F(InstrumentTest, OpcWithEnabledEventRequestsServiceOncePerRise)
{
    Ask("*CLS;*ESE 1;*SRE 32");
    // Enabling the bits is not an event in itself, so nothing is requested yet.
    EXPECT_FALSE(instrument.TakeServiceRequest());
    instrument.Execute("*OPC");
    // Taking the request consumes it, while the status byte checked next keeps its summary bits
    // because the event is still set.
    EXPECT_TRUE(instrument.TakeServiceRequest());
    EXPECT_EQ(instrument.StatusByte(), kEventSummary | kMasterSummary);
    instrument.Execute("*OPC");  // the condition is still true: no new request
    EXPECT_FALSE(instrument.TakeServiceRequest());
    Ask("*ESR?");  // clears the event, so the condition falls
    EXPECT_FALSE(instrument.TakeServiceRequest());
    instrument.Execute("*OPC");
    // The condition fell when *ESR? cleared the event, so this *OPC is a new rise and requests
    // service again.
    EXPECT_TRUE(instrument.TakeServiceRequest());
}

TEST_F(InstrumentTest, MessageAvailableCanRequestService)
{
    // *SRE 16 enables bit 4, message available, so a waiting response is itself a reason to
    // request service.
    Ask("*CLS;*SRE 16");
    // Execute and not Ask: reading the response would end the condition before it is checked. The
    // status byte is then 16 + 64 = 80.
    instrument.Execute("*IDN?");
    EXPECT_EQ(instrument.StatusByte(), kMessageAvailable | kMasterSummary);
    EXPECT_TRUE(instrument.TakeServiceRequest());
}

}  // namespace
}  // namespace usbsim::scpi
