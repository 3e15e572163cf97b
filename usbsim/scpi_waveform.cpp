#include "usbsim/scpi_waveform.h"

#include "usbsim/scpi_instrument.h"
#include "usbsim/scpi_parser.h"

#include <cmath>
#include <cstdio>

namespace usbsim::scpi {

namespace {

// The peak lies this many codes from the centre: some headroom below full
// scale, as a scope's screen keeps above and below a trace.
constexpr double kPeakCodesByte = 100;
constexpr double kPeakCodesWord = 25600;
constexpr double kCentreCodeByte = 128;
constexpr double kCentreCodeWord = 32768;

struct Keyword {
    const char* pattern;
    int value;
};

constexpr Keyword kShapes[] = {
    {"SINusoid", int(WaveShape::Sine)}, {"SQUare", int(WaveShape::Square)}, {"TRIangle", int(WaveShape::Triangle)},
    {"RAMP", int(WaveShape::Ramp)},     {"NOISe", int(WaveShape::Noise)},
};
constexpr Keyword kFormats[] = {{"BYTE", int(SampleFormat::Byte)}, {"WORD", int(SampleFormat::Word)}};

template <size_t N>
bool ParseKeyword(const Keyword (&table)[N], std::string_view keyword, int* value)
{
    for (const Keyword& entry : table) {
        if (MatchHeader(entry.pattern, keyword)) {
            *value = entry.value;
            return true;
        }
    }
    return false;
}

// The shape at phase 0 <= p < 1 of its period, from -1 to 1.
double ShapeAt(WaveShape shape, double p)
{
    switch (shape) {
    case WaveShape::Sine: return std::sin(2 * M_PI * p);
    case WaveShape::Square: return p < 0.5 ? 1.0 : -1.0;
    case WaveShape::Triangle: return p < 0.25 ? 4 * p : p < 0.75 ? 2 - 4 * p : 4 * p - 4;
    case WaveShape::Ramp: return 2 * p - 1;
    case WaveShape::Noise: break;
    }
    return 0;
}

}  // namespace

WaveformScale ScaleOf(const WaveformSettings& settings)
{
    const bool word = settings.format == SampleFormat::Word;
    WaveformScale scale{};
    scale.xIncrement = kWaveformCycles * kWaveformPeriodSeconds / double(settings.points);
    scale.yIncrement = kWaveformPeakVolts / (word ? kPeakCodesWord : kPeakCodesByte);
    scale.yReference = word ? kCentreCodeWord : kCentreCodeByte;
    return scale;
}

std::string PreambleText(const WaveformSettings& settings)
{
    const WaveformScale scale = ScaleOf(settings);
    char text[256];
    std::snprintf(text, sizeof text, "%d,0,%zu,1,%.6E,%.6E,%.0f,%.6E,%.6E,%.0f",
                  settings.format == SampleFormat::Word ? 1 : 0, settings.points, scale.xIncrement, scale.xOrigin,
                  scale.xReference, scale.yIncrement, scale.yOrigin, scale.yReference);
    return text;
}

std::vector<uint32_t> WaveformCodes(const WaveformSettings& settings, uint64_t seed)
{
    const WaveformScale scale = ScaleOf(settings);
    const double peakCodes = kWaveformPeakVolts / scale.yIncrement;
    std::vector<uint8_t> noise;
    if (settings.shape == WaveShape::Noise) {
        noise = BlockPattern(seed, settings.points * 2);
    }
    std::vector<uint32_t> codes(settings.points);
    for (size_t i = 0; i < settings.points; i++) {
        double level;
        if (settings.shape == WaveShape::Noise) {
            level = (noise[2 * i] | noise[2 * i + 1] << 8) / 32767.5 - 1;
        } else {
            const double cycles = kWaveformCycles * double(i) / double(settings.points);
            level = ShapeAt(settings.shape, cycles - std::floor(cycles));
        }
        codes[i] = static_cast<uint32_t>(std::lround(scale.yReference + level * peakCodes));
    }
    return codes;
}

std::string WaveformBlock(const WaveformSettings& settings, uint64_t seed)
{
    const std::vector<uint32_t> codes = WaveformCodes(settings, seed);
    const bool word = settings.format == SampleFormat::Word;
    const std::string length = std::to_string(codes.size() * (word ? 2 : 1));
    std::string block = '#' + std::to_string(length.size()) + length;
    block.reserve(block.size() + codes.size() * 2);
    for (uint32_t code : codes) {
        if (word) {
            block += static_cast<char>(code >> 8);
        }
        block += static_cast<char>(code & 0xFF);
    }
    return block;
}

bool ParseShape(std::string_view keyword, WaveShape* shape)
{
    int value = 0;
    if (!ParseKeyword(kShapes, keyword, &value)) {
        return false;
    }
    *shape = static_cast<WaveShape>(value);
    return true;
}

bool ParseFormat(std::string_view keyword, SampleFormat* format)
{
    int value = 0;
    if (!ParseKeyword(kFormats, keyword, &value)) {
        return false;
    }
    *format = static_cast<SampleFormat>(value);
    return true;
}

const char* ShapeName(WaveShape shape)
{
    switch (shape) {
    case WaveShape::Sine: return "SIN";
    case WaveShape::Square: return "SQU";
    case WaveShape::Triangle: return "TRI";
    case WaveShape::Ramp: return "RAMP";
    case WaveShape::Noise: return "NOIS";
    }
    return "";
}

const char* FormatName(SampleFormat format)
{
    return format == SampleFormat::Word ? "WORD" : "BYTE";
}

}  // namespace usbsim::scpi
