// The instruments this machine offers the command, by source: the simulated
// instrument (plugged in by every zorvport command itself) and the real USB
// instruments libusb finds (--usb). "zorvport ports" lists them all.
#pragma once

#include <string>
#include <vector>

namespace tools {

struct OfferedInstrument {
    std::string id;           // how the command names it: the instance path
    std::string description;  // one line for a person
    std::string problem;      // why it cannot be used now and how to mend that; empty: it can
};

struct InstrumentSource {
    const char* name;  // "simulated", "usb"
    // The instruments it offers now; false with *error when it cannot tell.
    bool (*list)(std::vector<OfferedInstrument>* found, std::string* error);
};

// Every source, in the order "zorvport ports" shows them.
const std::vector<InstrumentSource>& InstrumentSources();

}  // namespace tools
