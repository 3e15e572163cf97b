// The instrument's waveform: the preamble that describes the samples, the
// samples of each shape where the shape puts them, in both sample formats,
// and the commands that choose them.
#include "usbsim/scpi_instrument.h"
#include "usbsim/scpi_waveform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace usbsim::scpi {
namespace {

constexpr uint64_t kSeed = 0x1234;

std::string Ask(Instrument& instrument, const std::string& text)
{
    instrument.Execute(text);
    std::string response;
    while (instrument.ResponsePending()) {
        ResponsePart part = instrument.TakeResponse(SIZE_MAX);
        response.append(part.bytes.begin(), part.bytes.end());
        if (part.end)
            break;
    }
    return response;
}

// The volts of sample i, read back through the preamble's own numbers.
double VoltsOf(const std::string& preamble, const std::string& block, size_t i)
{
    double f[10] = {};
    EXPECT_EQ(std::sscanf(preamble.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf", &f[0], &f[1], &f[2], &f[3],
                          &f[4], &f[5], &f[6], &f[7], &f[8], &f[9]),
              10)
        << preamble;
    const size_t header = 2 + size_t(block[1] - '0');
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(block[header + at]); };
    const double code = f[0] == 1 ? double(byte(2 * i) << 8 | byte(2 * i + 1)) : double(byte(i));
    return (code - f[9]) * f[7] + f[8];
}

struct ShapeCase {
    const char* shape;
    const char* format;
    // Volts at 0, 1/8, 1/4, 1/2 and 3/4 of the first period.
    double expected[5];
};

class WaveformShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(WaveformShapeTest, SamplesLieWhereTheShapePutsThem)
{
    Instrument instrument({"M", "W", "1", "1"}, kSeed);
    constexpr size_t kPoints = 800;  // 400 a period
    Ask(instrument, std::string("WAV:SHAP ") + GetParam().shape + ";:WAV:FORM " + GetParam().format + ";:WAV:POIN " +
                        std::to_string(kPoints));
    const std::string preamble = Ask(instrument, "WAV:PRE?");
    const std::string block = Ask(instrument, "WAV:DATA?");
    const bool word = std::string(GetParam().format) == "WORD";
    const std::string length = std::to_string(kPoints * (word ? 2 : 1));
    EXPECT_EQ(block.substr(0, 2 + length.size()), "#" + std::to_string(length.size()) + length);
    EXPECT_EQ(block.size(), 2 + length.size() + kPoints * (word ? 2 : 1) + 1);
    const size_t at[5] = {0, 50, 100, 200, 300};
    const double tolerance = word ? 1e-4 : 0.01;
    for (int i = 0; i < 5; i++) {
        EXPECT_NEAR(VoltsOf(preamble, block, at[i]), GetParam().expected[i], tolerance) << "sample " << at[i];
        // the second period repeats the first
        EXPECT_NEAR(VoltsOf(preamble, block, at[i] + 400), GetParam().expected[i], tolerance);
    }
}

const double kEighth = std::sin(M_PI / 4);

INSTANTIATE_TEST_SUITE_P(Shapes, WaveformShapeTest,
                         ::testing::Values(ShapeCase{"SIN", "BYTE", {0, kEighth, 1, 0, -1}},
                                           ShapeCase{"SINUSOID", "WORD", {0, kEighth, 1, 0, -1}},
                                           ShapeCase{"SQU", "BYTE", {1, 1, 1, -1, -1}},
                                           ShapeCase{"TRIangle", "WORD", {0, 0.5, 1, 0, -1}},
                                           ShapeCase{"RAMP", "BYTE", {-1, -0.75, -0.5, 0, 0.5}}),
                         [](const auto& info) { return std::string(info.param.shape) + "_" + info.param.format; });

TEST(WaveformTest, PreambleDescribesTheRecord)
{
    Instrument instrument({"M", "W", "1", "1"}, kSeed);
    EXPECT_EQ(Ask(instrument, "WAV:PRE?"), "0,0,1000,1,2.000000E-06,0.000000E+00,0,1.000000E-02,0.000000E+00,128\n");
    Ask(instrument, "WAV:FORM WORD;:WAV:POIN 4000");
    EXPECT_EQ(Ask(instrument, "WAV:PRE?"), "1,0,4000,1,5.000000E-07,0.000000E+00,0,3.906250E-05,0.000000E+00,32768\n");
    EXPECT_EQ(Ask(instrument, "WAV:SHAP?;:WAV:FORM?;:WAV:POIN?"), "SIN;WORD;4000\n");
    Ask(instrument, "*RST");
    EXPECT_EQ(Ask(instrument, "WAV:SHAP?;:WAV:FORM?;:WAV:POIN?"), "SIN;BYTE;1000\n");
}

TEST(WaveformTest, NoiseIsSeededAndWithinThePeak)
{
    WaveformSettings settings;
    settings.shape = WaveShape::Noise;
    const std::vector<uint32_t> codes = WaveformCodes(settings, kSeed);
    EXPECT_EQ(codes, WaveformCodes(settings, kSeed));
    EXPECT_NE(codes, WaveformCodes(settings, kSeed + 1));
    for (uint32_t code : codes) {
        ASSERT_LE(std::abs(int(code) - 128), 100);
    }
}

TEST(WaveformTest, BadSettingsAreRefusedAndKeepTheOldOnes)
{
    Instrument instrument({"M", "W", "1", "1"}, kSeed);
    const struct {
        const char* command;
        const char* error;
    } cases[] = {
        {"WAV:SHAP HEXAGON", "-224,\"Illegal parameter value\"\n"},
        {"WAV:FORM ASCII", "-224,\"Illegal parameter value\"\n"},
        {"WAV:POIN 1", "-222,\"Data out of range\"\n"},
        {"WAV:POIN 1000001", "-222,\"Data out of range\"\n"},
        {"WAV:POIN many", "-104,\"Data type error\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Ask(instrument, c.command);
        EXPECT_EQ(Ask(instrument, "SYST:ERR?"), c.error);
    }
    EXPECT_EQ(Ask(instrument, "WAV:SHAP?;:WAV:FORM?;:WAV:POIN?"), "SIN;BYTE;1000\n");
}

}  // namespace
}  // namespace usbsim::scpi
