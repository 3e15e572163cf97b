// The instruments this machine offers the command, by source: the simulated
// instrument (plugged in by every zorvport command itself) now, real USB
// instruments as their source joins kInstrumentSources. "zorvport ports"
// lists them all.
#pragma once

#include <string>
#include <vector>

namespace tools {

struct OfferedInstrument {
    std::string id;           // how the command names it: the instance path
    std::string description;  // one line for a person
};

struct InstrumentSource {
    const char* name;  // "simulated"
    // The instruments it offers now; false with *error when it cannot tell.
    bool (*list)(std::vector<OfferedInstrument>* found, std::string* error);
};

// Every source, in the order "zorvport ports" shows them.
const std::vector<InstrumentSource>& InstrumentSources();

}  // namespace tools
