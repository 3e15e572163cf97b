#include "tools/block_save.h"

#include <cmath>
#include <cstdlib>

namespace tools {

namespace {

constexpr size_t kPreambleFields = 10;
constexpr double kByteCodes = 256;
constexpr double kWordCodes = 65536;

std::optional<double> Number(std::string_view field)
{
    while (!field.empty() && field.front() == ' ') {
        field.remove_prefix(1);
    }
    while (!field.empty() && field.back() == ' ') {
        field.remove_suffix(1);
    }
    if (field.empty()) {
        return std::nullopt;
    }
    const std::string text(field);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<Preamble> ParsePreamble(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    std::vector<double> fields;
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        const std::optional<double> value = Number(text.substr(start, comma - start));
        if (!value) {
            return std::nullopt;
        }
        fields.push_back(*value);
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    if (fields.size() != kPreambleFields || fields[0] < 0 || fields[0] != std::floor(fields[0]) || fields[2] < 0 ||
        fields[4] == 0 || fields[7] == 0) {
        return std::nullopt;
    }
    Preamble preamble;
    preamble.format = static_cast<int>(fields[0]);
    preamble.points = fields[2];
    preamble.xIncrement = fields[4];
    preamble.xOrigin = fields[5];
    preamble.xReference = fields[6];
    preamble.yIncrement = fields[7];
    preamble.yOrigin = fields[8];
    preamble.yReference = fields[9];
    return preamble;
}

bool TraceOf(std::string_view data, const std::optional<Preamble>& preamble, Trace* trace, std::string* error)
{
    *trace = Trace();
    const bool words = preamble && preamble->format == kPreambleWords;
    if (preamble && preamble->format != kPreambleBytes && !words) {
        *error = "the preamble's sample format " + std::to_string(preamble->format) +
                 " is not one this reads (0: bytes, 1: 16-bit words)";
        return false;
    }
    if (data.empty()) {
        *error = "the block holds no samples";
        return false;
    }
    if (words && data.size() % 2 != 0) {
        *error = "the block's " + std::to_string(data.size()) + " bytes are no whole number of 16-bit samples";
        return false;
    }
    const size_t count = words ? data.size() / 2 : data.size();
    trace->scaled = preamble.has_value();
    trace->x.resize(count);
    trace->y.resize(count);
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
    const auto timeOf = [&](double i) {
        return preamble ? (i - preamble->xReference) * preamble->xIncrement + preamble->xOrigin : i;
    };
    const auto valueOf = [&](double code) {
        return preamble ? (code - preamble->yReference) * preamble->yIncrement + preamble->yOrigin : code;
    };
    for (size_t i = 0; i < count; i++) {
        const double code = words ? double(byte(2 * i) << 8 | byte(2 * i + 1)) : double(byte(i));
        trace->x[i] = timeOf(double(i));
        trace->y[i] = valueOf(code);
    }
    // A lone sample still gets an axis of some width.
    trace->xMin = count > 1 ? std::fmin(trace->x.front(), trace->x.back()) : timeOf(-0.5);
    trace->xMax = count > 1 ? std::fmax(trace->x.front(), trace->x.back()) : timeOf(0.5);
    const double lastCode = (words ? kWordCodes : kByteCodes) - 1;
    trace->yMin = std::fmin(valueOf(0), valueOf(lastCode));
    trace->yMax = std::fmax(valueOf(0), valueOf(lastCode));
    return true;
}

std::string CsvText(const Trace& trace)
{
    std::string text = trace.scaled ? "time_s,volts\n" : "sample,code\n";
    text.reserve(text.size() + trace.x.size() * 24);
    char line[64];
    for (size_t i = 0; i < trace.x.size(); i++) {
        std::snprintf(line, sizeof line, "%.9g,%.9g\n", trace.x[i], trace.y[i]);
        text += line;
    }
    return text;
}

}  // namespace tools
