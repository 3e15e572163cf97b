// The zorvport command's main job, on whichever clock the host runs: the
// product driver loaded, the simulated instrument plugged in with the link
// bound to the demonstration driver's device above its PDO, an identity
// query and a large binary-block query through the link, the URB trace
// written as a pcap file, then unplug and unload with the host's leak check.
// Until the COM port exists the product driver only answers AddDevice as its
// base class does; the instrument is the demonstration driver's.
//
// Run at PASSIVE_LEVEL on a host thread of an initialised host, with no
// other driver loaded (the last unload checks the whole host for leaks).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace usbsim {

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
