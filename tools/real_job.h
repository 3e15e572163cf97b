// zorvport run --usb: the main job on a real instrument. The product driver
// loaded, the instrument served by the real USB bus (the driver binds it and
// names its COM port), the port opened by its SERIALCOMM name, "*IDN?", an
// optional block query and the error queue through WriteFile and ReadFile,
// then the instrument given back and the driver unloaded with the leak
// check. A real instrument's block command is its own (a scope's waveform
// query, say), so the block query is the user's.
#pragma once

#include "tools/session.h"

#include <cstdio>
#include <string>

namespace tools {

struct RealJobOptions {
    InstrumentOptions instruments;  // with usb set
    std::string usbChoice;          // as given, for ChooseUsbInstrument
    std::string blockQuery;         // empty: none sent
};

// On an initialised host (StartHost); prints each step to out; true when
// every step worked.
bool RunRealJob(const RealJobOptions& options, std::FILE* out);

}  // namespace tools
