#include "tools/instrument_sources.h"

#include "tools/instrument_options.h"

namespace tools {

namespace {

bool ListSimulated(std::vector<OfferedInstrument>* found, std::string*)
{
    const InstrumentOptions defaults;
    found->push_back({host::Utf8(FirstInstancePath(defaults)),
                      defaults.config.manufacturer + " " + defaults.config.product +
                          " (plugged in by each zorvport command; --serial, --instruments choose)"});
    return true;
}

}  // namespace

const std::vector<InstrumentSource>& InstrumentSources()
{
    static const std::vector<InstrumentSource> kSources = {
        {"simulated", ListSimulated},
    };
    return kSources;
}

}  // namespace tools
