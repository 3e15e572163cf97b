#include "tools/instrument_sources.h"

#include "tools/instrument_options.h"
#include "usbreal/real_bus.h"

#include <cstdio>

namespace tools {

namespace {

bool ListSimulated(std::vector<OfferedInstrument>* found, std::string*)
{
    const InstrumentOptions defaults;
    found->push_back({host::Utf8(FirstInstancePath(defaults)),
                      defaults.config.manufacturer + " " + defaults.config.product +
                          " (plugged in by each zorvport command; --serial, --instruments choose)",
                      ""});
    return true;
}

// Named as --usb takes them: BUS:ADDR (always unique), then what the
// device says of itself.
bool ListUsb(std::vector<OfferedInstrument>* found, std::string* error)
{
    std::string listError;
    const std::vector<usbreal::InstrumentInfo> instruments = usbreal::ListInstruments(&listError);
    if (!listError.empty()) {
        *error = listError;
        return false;
    }
    for (const usbreal::InstrumentInfo& info : instruments) {
        char id[16], ids[16];
        std::snprintf(id, sizeof id, "%03u:%03u", info.location.busNumber, info.location.deviceAddress);
        std::snprintf(ids, sizeof ids, "%04x:%04x", info.vendorId, info.productId);
        std::string description = std::string(ids);
        for (const std::string* text : {&info.serialNumber, &info.manufacturer, &info.product}) {
            if (!text->empty()) {
                description += " " + *text;
            }
        }
        found->push_back({id, description + "  (--usb " + id + ")", info.openError});
    }
    return true;
}

}  // namespace

const std::vector<InstrumentSource>& InstrumentSources()
{
    static const std::vector<InstrumentSource> kSources = {
        {"simulated", ListSimulated},
        {"usb", ListUsb},
    };
    return kSources;
}

}  // namespace tools
