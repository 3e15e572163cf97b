#include "tools/plot_svg.h"

#include <cmath>
#include <cstdio>

namespace tools {

namespace {

constexpr int kTargetTicks = 6;
constexpr double kTickLength = 5;

struct Axis {
    double min;
    double max;
    double pixelMin;  // where min is drawn
    double pixelMax;

    double Pixel(double value) const
    {
        return max == min ? (pixelMin + pixelMax) / 2 : pixelMin + (value - min) / (max - min) * (pixelMax - pixelMin);
    }
};

// A unit's SI prefix for values up to maxAbs: "m" and 1e3 for 0.002 s.
struct Prefix {
    const char* name;
    double factor;
};

Prefix PrefixFor(double maxAbs)
{
    static const Prefix kPrefixes[] = {{"G", 1e-9}, {"M", 1e-6}, {"k", 1e-3}, {"", 1},
                                       {"m", 1e3},  {"u", 1e6},  {"n", 1e9},  {"p", 1e12}};
    for (const Prefix& prefix : kPrefixes) {
        if (maxAbs * prefix.factor >= 1) {
            return prefix;
        }
    }
    return kPrefixes[3];
}

// Tick step of 1, 2 or 5 times a power of ten, about kTargetTicks a range.
double TickStep(double range)
{
    const double rough = range / kTargetTicks;
    const double power = std::pow(10, std::floor(std::log10(rough)));
    for (double factor : {1.0, 2.0, 5.0}) {
        if (factor * power >= rough) {
            return factor * power;
        }
    }
    return 10 * power;
}

std::string Escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string Format(const char* format, double a, double b = 0, double c = 0, double d = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

std::string Label(double value, double factor)
{
    const double scaled = value * factor;
    return Format("%g", std::fabs(scaled) < 1e-9 ? 0.0 : scaled);
}

// Tick marks, grid lines and values along one axis; vertical for y.
std::string Ticks(const Axis& axis, bool vertical, const Prefix& prefix)
{
    std::string svg;
    if (!(axis.max > axis.min)) {
        return svg;
    }
    const double step = TickStep(axis.max - axis.min);
    for (double tick = std::ceil(axis.min / step) * step; tick <= axis.max + step * 1e-9; tick += step) {
        const double at = axis.Pixel(tick);
        if (vertical) {
            svg += Format("<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#e0e0e0\"/>\n",
                          PlotLayout::kLeft, at, PlotLayout::kRight, at);
            svg += Format("<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"end\">", PlotLayout::kLeft - kTickLength - 2,
                          at + 4) +
                   Label(tick, prefix.factor) + "</text>\n";
        } else {
            svg += Format("<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#e0e0e0\"/>\n", at,
                          PlotLayout::kTop, at, PlotLayout::kBottom);
            svg += Format("<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"middle\">", at,
                          PlotLayout::kBottom + kTickLength + 14) +
                   Label(tick, prefix.factor) + "</text>\n";
        }
    }
    return svg;
}

}  // namespace

std::string SvgPlot(const Trace& trace, const std::string& title)
{
    const Axis x{trace.xMin, trace.xMax, PlotLayout::kLeft, PlotLayout::kRight};
    const Axis y{trace.yMin, trace.yMax, PlotLayout::kBottom, PlotLayout::kTop};
    const Prefix xPrefix = PrefixFor(std::fmax(std::fabs(x.min), std::fabs(x.max)));
    const Prefix yPrefix = PrefixFor(std::fmax(std::fabs(y.min), std::fabs(y.max)));
    const std::string xTitle = trace.scaled ? std::string("time (") + xPrefix.name + "s)" : "sample";
    const std::string yTitle = trace.scaled ? std::string("voltage (") + yPrefix.name + "V)" : "code";

    std::string svg = Format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                             "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
                             PlotLayout::kWidth, PlotLayout::kHeight, PlotLayout::kWidth, PlotLayout::kHeight);
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg += "<g id=\"grid\">\n" + Ticks(x, false, xPrefix) + Ticks(y, true, yPrefix) + "</g>\n";
    svg += Format("<rect id=\"axes\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"none\" "
                  "stroke=\"#000000\"/>\n",
                  PlotLayout::kLeft, PlotLayout::kTop, PlotLayout::kRight - PlotLayout::kLeft,
                  PlotLayout::kBottom - PlotLayout::kTop);
    svg += Format("<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"middle\">", (PlotLayout::kLeft + PlotLayout::kRight) / 2,
                  PlotLayout::kHeight - 8) +
           Escaped(xTitle) + "</text>\n";
    svg += Format("<text x=\"14\" y=\"%.2f\" text-anchor=\"middle\" transform=\"rotate(-90 14 %.2f)\">",
                  (PlotLayout::kTop + PlotLayout::kBottom) / 2, (PlotLayout::kTop + PlotLayout::kBottom) / 2) +
           Escaped(yTitle) + "</text>\n";
    svg += Format("<text x=\"%.2f\" y=\"20\" text-anchor=\"middle\">", (PlotLayout::kLeft + PlotLayout::kRight) / 2) +
           Escaped(title) + "</text>\n";
    svg += std::string("<polyline id=\"trace\" fill=\"none\" stroke=\"") + PlotLayout::kTraceColour +
           "\" stroke-width=\"1.5\" stroke-linejoin=\"round\" points=\"";
    svg.reserve(svg.size() + trace.x.size() * 16);
    char point[48];
    for (size_t i = 0; i < trace.x.size(); i++) {
        std::snprintf(point, sizeof point, "%s%.2f,%.2f", i == 0 ? "" : " ", x.Pixel(trace.x[i]), y.Pixel(trace.y[i]));
        svg += point;
    }
    svg += "\"/>\n</svg>\n";
    return svg;
}

}  // namespace tools
