// What the terminal makes of a definite-length block beyond its raw bytes:
// the samples it holds, read with the scale of the oscilloscope preamble the
// session saw last, as CSV and as an SVG plot (tools/plot_svg.h). Pure
// logic, but for BlockFiles, which writes them.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// An oscilloscope's waveform preamble: ten comma-separated numbers,
// <format>,<type>,<points>,<count>,<xincrement>,<xorigin>,<xreference>,
// <yincrement>,<yorigin>,<yreference>. Sample i of code c lies at time
// (i - xreference) * xincrement + xorigin and value
// (c - yreference) * yincrement + yorigin.
struct Preamble {
    int format = 0;  // 0: unsigned bytes; 1: unsigned 16-bit words, most significant byte first
    double points = 0;
    double xIncrement = 0;
    double xOrigin = 0;
    double xReference = 0;
    double yIncrement = 0;
    double yOrigin = 0;
    double yReference = 0;
};
inline constexpr int kPreambleBytes = 0;
inline constexpr int kPreambleWords = 1;

// Nullopt for text that is not one (any other answer); a trailing line end is allowed.
std::optional<Preamble> ParsePreamble(std::string_view text);

// The samples of a block, scaled or as their codes, with the ranges the
// plot's axes span: x from the first sample to the last, y the sample
// format's whole code range.
struct Trace {
    bool scaled = false;  // false: x is the sample's index and y its code
    std::vector<double> x;
    std::vector<double> y;
    double xMin = 0;
    double xMax = 0;
    double yMin = 0;
    double yMax = 0;
};

// False with *error set when the data cannot be the samples the preamble
// describes (none, an odd byte count for words, an unknown format). Without
// a preamble, each byte is one sample's code.
bool TraceOf(std::string_view data, const std::optional<Preamble>& preamble, Trace* trace, std::string* error);

// "time_s,volts" (or "sample,code" unscaled), then one line a sample.
std::string CsvText(const Trace& trace);

// Where the session's blocks go as CSV and as a plot (empty: nowhere), and
// the last preamble it saw.
class BlockFiles {
public:
    BlockFiles(std::string csvPath, std::string plotPath) : mCsvPath(std::move(csvPath)), mPlotPath(std::move(plotPath))
    {}

    void SetCsvPath(std::string path) { mCsvPath = std::move(path); }
    void SetPlotPath(std::string path) { mPlotPath = std::move(path); }

    // An answer that is no block: kept when it is a preamble.
    void NoteAnswer(std::string_view text);
    // Writes the block's data to the files set, saying so on messages;
    // false when one could not be written.
    bool Write(std::string_view data, std::FILE* messages);

private:
    std::string mCsvPath;
    std::string mPlotPath;
    std::optional<Preamble> mPreamble;
};

}  // namespace tools
