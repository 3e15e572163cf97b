// BlockFiles: the CSV and the plot of each block, written where the user
// said (the paths are used as given, never built from what the instrument
// sends).
#include "tools/block_save.h"
#include "tools/files.h"
#include "tools/plot_svg.h"

namespace tools {

namespace {

std::string Title(const Trace& trace, const std::optional<Preamble>& preamble)
{
    std::string title = std::to_string(trace.x.size()) + " samples";
    if (!preamble) {
        return title + " (bytes, no preamble seen)";
    }
    return title + (preamble->format == kPreambleWords ? " of 16 bits" : " of 8 bits");
}

bool WriteOne(const std::string& path, const std::string& text, const char* what, std::FILE* messages)
{
    std::string reason;
    if (!WriteWholeFile(path, text, &reason)) {
        std::fprintf(messages, "zorvport: %s: %s\n", path.c_str(), reason.c_str());
        return false;
    }
    std::fprintf(messages, "block %s saved to %s\n", what, AbsolutePath(path).c_str());
    return true;
}

}  // namespace

void BlockFiles::NoteAnswer(std::string_view text)
{
    if (std::optional<Preamble> preamble = ParsePreamble(text)) {
        mPreamble = preamble;
    }
}

bool BlockFiles::Write(std::string_view data, std::FILE* messages)
{
    if (mCsvPath.empty() && mPlotPath.empty()) {
        return true;
    }
    Trace trace;
    std::string error;
    if (!TraceOf(data, mPreamble, &trace, &error)) {
        std::fprintf(messages, "zorvport: no CSV or plot of this block: %s\n", error.c_str());
        return false;
    }
    if (mPreamble && mPreamble->points != double(trace.x.size())) {
        std::fprintf(messages, "zorvport: the preamble announced %.0f samples, the block holds %zu\n",
                     mPreamble->points, trace.x.size());
    }
    bool ok = true;
    if (!mCsvPath.empty()) {
        ok = WriteOne(mCsvPath, CsvText(trace), "samples (CSV)", messages) && ok;
    }
    if (!mPlotPath.empty()) {
        ok = WriteOne(mPlotPath, SvgPlot(trace, Title(trace, mPreamble)), "plot (SVG)", messages) && ok;
    }
    return ok;
}

}  // namespace tools
