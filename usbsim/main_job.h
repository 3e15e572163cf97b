// The zorvport command's main job, on whichever clock the host runs: the
// product driver loaded, the simulated instrument plugged in (the driver
// binds it and names its COM port), the port found through the SERIALCOMM
// map and opened with CreateFileW, an identity query, a large binary-block
// query and the error queue through WriteFile and ReadFile under serial
// time-outs, the URB trace written as a pcap file, then unplug and unload
// with the host's leak check.
//
// Run at PASSIVE_LEVEL on a host thread of an initialised host, with no
// other driver loaded (the last unload checks the whole host for leaks).
#pragma once

#include "host/io/host_io.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace usbsim {

// The product driver as its package installs it: its service name and the
// USBTMC interface class it serves. The main job and the zorvport command
// load this.
host::DriverImage ProductDriverImage();

inline constexpr char kDefaultPcapPath[] = "zorvport-trace.pcap";
inline constexpr size_t kMainJobBlockBytes = 200000;

struct MainJobOptions {
    std::string pcapPath = kDefaultPcapPath;
    std::string settingsPath;  // a .reg file imported before the instrument is plugged in; empty: none
    std::string exportPath;    // the instrument's hardware key written here after the run; empty: none
    size_t blockBytes = kMainJobBlockBytes;
};

// Prints each step to out; true when every step worked.
bool RunMainJob(const MainJobOptions& options, std::FILE* out);

}  // namespace usbsim
