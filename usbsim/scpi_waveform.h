// The instrument's acquired waveform, as a USB488 oscilloscope offers one: a
// preamble that says how to read the samples, and the samples as a
// definite-length block of 8- or 16-bit codes. Pure logic: the same
// settings and seed always give the same samples.
//
// The preamble is ten comma-separated numbers, the layout oscilloscopes
// commonly answer:
//   <format>,<type>,<points>,<count>,<xincrement>,<xorigin>,<xreference>,
//   <yincrement>,<yorigin>,<yreference>
// format 0: one unsigned byte a sample; 1: an unsigned 16-bit word, most
// significant byte first (IEEE 488.2's normal byte order). Sample i, of
// code c, lies at time (i - xreference) * xincrement + xorigin seconds and
// value (c - yreference) * yincrement + yorigin volts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace usbsim::scpi {

enum class WaveShape { Sine, Square, Triangle, Ramp, Noise };
enum class SampleFormat { Byte, Word };

inline constexpr size_t kMinWaveformPoints = 2;
inline constexpr size_t kMaxWaveformPoints = 1000000;

struct WaveformSettings {
    WaveShape shape = WaveShape::Sine;
    SampleFormat format = SampleFormat::Byte;
    size_t points = 1000;
};

// The scale the instrument reports and draws its samples with.
struct WaveformScale {
    double xIncrement;  // seconds a sample
    double xOrigin;
    double xReference;
    double yIncrement;  // volts a code
    double yOrigin;
    double yReference;  // the code of yorigin
};
WaveformScale ScaleOf(const WaveformSettings& settings);

// The signal's peak, in volts, and its period, in seconds: the record holds
// kWaveformCycles of it.
inline constexpr double kWaveformPeakVolts = 1.0;
inline constexpr double kWaveformCycles = 2.0;
inline constexpr double kWaveformPeriodSeconds = 1e-3;

std::string PreambleText(const WaveformSettings& settings);
// The codes of the record's samples (0 to 255 for bytes, 0 to 65535 for words).
std::vector<uint32_t> WaveformCodes(const WaveformSettings& settings, uint64_t seed);
// The record as a definite-length block: "#<digits><length>" and the codes.
std::string WaveformBlock(const WaveformSettings& settings, uint64_t seed);

// Keyword parameters and the short forms the queries answer.
bool ParseShape(std::string_view keyword, WaveShape* shape);
bool ParseFormat(std::string_view keyword, SampleFormat* format);
const char* ShapeName(WaveShape shape);
const char* FormatName(SampleFormat format);

}  // namespace usbsim::scpi
