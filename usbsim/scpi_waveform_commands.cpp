// The instrument's waveform commands: the record's shape, sample format and
// length, its preamble and its samples.
#include "usbsim/scpi_instrument.h"

#include <cmath>

namespace usbsim::scpi {

int Instrument::SetWaveShape(const MessageUnit& unit, std::string&)
{
    return ParseShape(unit.parameters[0], &waveform.shape) ? kNoError : kIllegalParameterValue;
}

int Instrument::QueryWaveShape(const MessageUnit&, std::string& response)
{
    response = ShapeName(waveform.shape);
    return kNoError;
}

int Instrument::SetWaveFormat(const MessageUnit& unit, std::string&)
{
    return ParseFormat(unit.parameters[0], &waveform.format) ? kNoError : kIllegalParameterValue;
}

int Instrument::QueryWaveFormat(const MessageUnit&, std::string& response)
{
    response = FormatName(waveform.format);
    return kNoError;
}

int Instrument::SetWavePoints(const MessageUnit& unit, std::string&)
{
    const std::optional<double> points = ParseNumber(unit.parameters[0]);
    if (!points) {
        return kDataTypeError;
    }
    const double rounded = std::nearbyint(*points);
    if (rounded < double(kMinWaveformPoints) || rounded > double(kMaxWaveformPoints)) {
        return kDataOutOfRange;
    }
    waveform.points = static_cast<size_t>(rounded);
    return kNoError;
}

int Instrument::QueryWavePoints(const MessageUnit&, std::string& response)
{
    response = std::to_string(waveform.points);
    return kNoError;
}

int Instrument::QueryPreamble(const MessageUnit&, std::string& response)
{
    response = PreambleText(waveform);
    return kNoError;
}

int Instrument::QueryWaveform(const MessageUnit&, std::string& response)
{
    response = WaveformBlock(waveform, seed);
    return kNoError;
}

}  // namespace usbsim::scpi
