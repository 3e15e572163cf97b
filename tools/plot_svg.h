// A block's samples drawn as an SVG plot that any browser shows: a frame
// for the axes spanning the trace's ranges, ticks with their values, and
// one polyline vertex per sample. Pure logic.
#pragma once

#include "tools/block_save.h"

#include <string>

namespace tools {

// The layout, in SVG user units (pixels at the default zoom), and the
// colours; tests read the same figures back from the picture.
struct PlotLayout {
    static constexpr double kWidth = 800;
    static constexpr double kHeight = 400;
    static constexpr double kLeft = 80;  // the axes' frame
    static constexpr double kTop = 30;
    static constexpr double kRight = 780;
    static constexpr double kBottom = 350;
    static constexpr const char* kTraceColour = "#d01c8b";
};

// The title goes above the axes ("1000 samples"); it is escaped.
std::string SvgPlot(const Trace& trace, const std::string& title);

}  // namespace tools
