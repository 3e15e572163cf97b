// A block's samples as the terminal reads them: which answers are taken for
// an oscilloscope preamble, the samples scaled by it in either sample
// format, and the blocks that cannot be the samples it describes.
#include "tools/block_save.h"
#include "tools/plot_svg.h"

#include <gtest/gtest.h>

namespace {

using tools::Preamble;
using tools::Trace;

TEST(Preamble, OnlyTenNumbersWithStepsAreOne)
{
    const std::optional<Preamble> words = tools::ParsePreamble("1,0,4,1,5.0E-07,-1E-6,2,3.9E-05,0.5,32768\n");
    ASSERT_TRUE(words);
    EXPECT_EQ(words->format, tools::kPreambleWords);
    EXPECT_EQ(words->points, 4);
    EXPECT_DOUBLE_EQ(words->xIncrement, 5e-7);
    EXPECT_DOUBLE_EQ(words->xOrigin, -1e-6);
    EXPECT_DOUBLE_EQ(words->xReference, 2);
    EXPECT_DOUBLE_EQ(words->yIncrement, 3.9e-5);
    EXPECT_DOUBLE_EQ(words->yOrigin, 0.5);
    EXPECT_DOUBLE_EQ(words->yReference, 32768);
    for (const char* other : {
             "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0\n",
             "0,\"No error\"\n",
             "0,0,1000,1,2E-06,0,0,1E-02,0\n",        // nine
             "0,0,1000,1,2E-06,0,0,1E-02,0,128,5\n",  // eleven
             "0,0,1000,1,0,0,0,1E-02,0,128\n",        // no time step
             "0,0,1000,1,2E-06,0,0,0,0,128\n",        // no volts a code
             "0.5,0,1000,1,2E-06,0,0,1E-02,0,128\n",  // format no integer
             "0,0,1000,1,2E-06,0,0,1E-02,0,nan\n",
             "0,0,1000,1,2E-06,0,,1E-02,0,128\n",
             "",
         }) {
        EXPECT_FALSE(tools::ParsePreamble(other)) << other;
    }
}

TEST(Trace, SamplesScaledByThePreambleInEitherFormat)
{
    Preamble bytes;
    bytes.format = tools::kPreambleBytes;
    bytes.xIncrement = 1e-3;
    bytes.xOrigin = 10;
    bytes.xReference = 1;
    bytes.yIncrement = 0.5;
    bytes.yOrigin = 1;
    bytes.yReference = 128;
    Trace trace;
    std::string error;
    ASSERT_TRUE(tools::TraceOf(std::string("\x80\x00\xff", 3), bytes, &trace, &error)) << error;
    EXPECT_EQ(trace.x, (std::vector<double>{10 - 1e-3, 10, 10 + 1e-3}));
    EXPECT_EQ(trace.y, (std::vector<double>{1, 1 - 64, 1 + 63.5}));
    EXPECT_DOUBLE_EQ(trace.xMin, 10 - 1e-3);
    EXPECT_DOUBLE_EQ(trace.xMax, 10 + 1e-3);
    EXPECT_DOUBLE_EQ(trace.yMin, 1 - 64);  // the whole range of codes, not only those seen
    EXPECT_DOUBLE_EQ(trace.yMax, 1 + 63.5);

    Preamble words = bytes;
    words.format = tools::kPreambleWords;
    words.yReference = 0;
    ASSERT_TRUE(tools::TraceOf(std::string("\x01\x02\xff\xfe", 4), words, &trace, &error)) << error;
    EXPECT_EQ(trace.y, (std::vector<double>{1 + 0x0102 * 0.5, 1 + 0xfffe * 0.5}));  // most significant first
    EXPECT_DOUBLE_EQ(trace.yMax, 1 + 0xffff * 0.5);
    EXPECT_EQ(tools::CsvText(trace), "time_s,volts\n9.999,130\n10,32768\n");

    ASSERT_TRUE(tools::TraceOf("AB", std::nullopt, &trace, &error));
    EXPECT_FALSE(trace.scaled);
    EXPECT_EQ(tools::CsvText(trace), "sample,code\n0,65\n1,66\n");
    EXPECT_EQ(trace.yMax, 255);
}

TEST(Trace, BlocksThatCannotBeTheDescribedSamples)
{
    Preamble words;
    words.format = tools::kPreambleWords;
    words.xIncrement = 1;
    words.yIncrement = 1;
    Preamble unknown = words;
    unknown.format = 4;
    const struct {
        std::string data;
        std::optional<Preamble> preamble;
        const char* error;
    } cases[] = {
        {"abc", words, "the block's 3 bytes are no whole number of 16-bit samples"},
        {"", std::nullopt, "the block holds no samples"},
        {"ab", unknown, "the preamble's sample format 4 is not one this reads (0: bytes, 1: 16-bit words)"},
    };
    for (const auto& c : cases) {
        Trace trace;
        std::string error;
        EXPECT_FALSE(tools::TraceOf(c.data, c.preamble, &trace, &error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(Plot, TitleIsEscapedAndALoneSampleHasAnAxis)
{
    Trace trace;
    std::string error;
    ASSERT_TRUE(tools::TraceOf("x", std::nullopt, &trace, &error));
    EXPECT_LT(trace.xMin, trace.xMax);
    const std::string svg = tools::SvgPlot(trace, "a <b> & \"c\"");
    EXPECT_NE(svg.find(">a &lt;b&gt; &amp; &quot;c&quot;</text>"), std::string::npos);
    EXPECT_NE(svg.find("points=\"430.00,"), std::string::npos);  // in the middle
}

}  // namespace
