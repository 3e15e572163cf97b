// The options that choose the simulated instruments and their settings,
// shared by the subcommands that plug instruments in (the terminal, the
// bridge): one table, one check, so that both accept the same.
#pragma once

#include "tools/command_line.h"
#include "tools/session.h"
#include "tools/settings_apply.h"

#include <string>
#include <vector>

namespace tools {

// --vid, --pid, --speed, --serial, --delay, --instruments, --port,
// --settings, --set, --export, --export-format, --pcap, --usb.
std::vector<OptionSpec> InstrumentOptionSpecs();
// A subcommand's own options followed by those.
std::vector<OptionSpec> WithInstrumentOptions(std::vector<OptionSpec> own);

// The files of a run every subcommand that starts the host shares: the
// settings it applies, the trace and the export it writes.
struct RunFiles {
    SettingsPlan settings;
    std::string pcapPath;    // absolute; empty: no trace written
    std::string exportPath;  // empty: none
    host::RegFileFormat exportFormat = host::RegFileFormat::Version5;
};

// Checks ZORV_TRACE, --settings, --set, --pcap (defaultPcap when absent;
// empty: none), --export and --export-format; false with *error.
bool PlanRunFiles(const ParsedArgs& args, const std::string& defaultPcap, RunFiles* files, std::string* error);

struct InstrumentPlan {
    InstrumentOptions instruments;
    RunFiles files;
    std::string usbChoice;  // --usb's value as given (empty: the first instrument)
    host::ClockMode clock = host::ClockMode::Real;
};

// Checks every one of those options (and ZORV_TRACE) before the host starts;
// false with *error (one line).
bool PlanInstruments(const ParsedArgs& args, InstrumentPlan* plan, std::string* error);

// What the environment changes (ZORV_TRACE and its areas), for --help.
std::string EnvironmentHelp();

// The instance path the first instrument arrives with: USB\VID_5A56&PID_0488\ZS000001.
std::u16string FirstInstancePath(const InstrumentOptions& options);

// Starts the host on the plan's clock, applies the settings and starts the
// session; false with *error. With --usb it first chooses the instrument
// among those libusb lists, so that a missing or inaccessible one is told
// before the host starts.
bool StartSession(const InstrumentPlan& plan, Session* session, std::string* error);
// Finishes the session and writes the export; false when either failed.
bool FinishSession(const InstrumentPlan& plan, Session* session);

}  // namespace tools
