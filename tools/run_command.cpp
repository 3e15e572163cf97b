// zorvport run: the main job on the real clock, with the settings, the trace
// and the export of its options checked before the host starts.
#include "tools/command_line.h"
#include "tools/files.h"
#include "tools/instrument_options.h"
#include "tools/real_job.h"
#include "tools/session.h"
#include "tools/settings_apply.h"
#include "tools/subcommands.h"
#include "tools/usb_choice.h"
#include "usbsim/demo_instrument.h"
#include "usbsim/descriptors.h"
#include "usbsim/main_job.h"

#include <cstdio>

namespace tools {

namespace {

constexpr char kName[] = "run";

const std::vector<OptionSpec>& Options()
{
    static const std::vector<OptionSpec> specs = {
        {"--pcap", "FILE", false,
         "where the URB trace goes, in the usbmon pcap format that tshark and\n"
         "Wireshark open (default: zorvport-trace.pcap in the build directory\n"
         "of a zorvport run from there, else in the working directory)"},
        {"--settings", "FILE.reg", false,
         "import a registry file before plugging in, e.g. values of the\n"
         "instrument's hardware key such as \"ReadBufferSize\"; a malformed file,\n"
         "a value the driver does not read or one of the wrong type is refused"},
        {"--set", "NAME=VALUE", true,
         "set one value of the instrument's hardware key (after --settings);\n"
         "numbers in decimal or 0x hex"},
        {"--export", "FILE.reg", false, "write the instrument's hardware key after the run"},
        {"--export-format", "FORMAT", false,
         "utf16 (default): regedit's \"Windows Registry Editor Version 5.00\",\n"
         "UTF-16 text that Linux tools show as noise; regedit4: \"REGEDIT4\",\n"
         "8-bit text, plain ASCII for the driver's values"},
        UsbOptionSpec(),
        {"--block", "QUERY", false,
         "with --usb: a query the instrument answers with a definite-length\n"
         "block (e.g. \"DATA:BLOC? 200000\" of the simulated instrument), sent\n"
         "after \"*IDN?\"; its size and throughput are shown"},
    };
    return specs;
}

void Help()
{
    std::printf("usage: zorvport run %s\n"
                "Loads the driver on the kernel host (real clock), plugs the simulated USBTMC\n"
                "instrument in, sends \"*IDN?\" and a %zu-byte binary-block query through the\n"
                "link and prints the answers, the error queue and the event log; writes the\n"
                "URB trace; unplugs and unloads with the leak check. With --usb the same on a\n"
                "real instrument: \"*IDN?\", the --block query if given, the error queue.\n"
                "Exit status 0 when every step worked, 1 when one failed, 2 for bad arguments.\n\n%s\n%s",
                OptionList(Options()).c_str(), usbsim::kMainJobBlockBytes, OptionHelp(Options()).c_str(),
                EnvironmentHelp().c_str());
}

struct RunPlan {
    usbsim::MainJobOptions job;
    RunFiles files;
    std::optional<RealJobOptions> real;  // with --usb
};

// Everything that can be wrong with the arguments, found before any work.
bool Plan(const ParsedArgs& args, RunPlan* plan, std::string* error)
{
    if (!CheckNoOperands(args, error)) {
        return false;
    }
    if (const std::string refused = SimulatedOnlyOption(args); !refused.empty()) {
        *error = refused;
        return false;
    }
    if (args.Has("--block") && !args.Has(kUsbOption)) {
        *error = "--block is for a real instrument (--usb); the simulated one's job sends its own block query";
        return false;
    }
    const bool real = args.Has(kUsbOption);
    if (!PlanRunFiles(args, real ? "" : OutputDirectory() + "/" + usbsim::kDefaultPcapPath, &plan->files, error)) {
        return false;
    }
    if (real) {
        plan->real.emplace();
        usbreal::DeviceFilter filter;
        if (!ParseUsbChoice(args.Value(kUsbOption), &filter, error)) {
            return false;
        }
        plan->real->instruments.usb = filter;
        plan->real->usbChoice = args.Value(kUsbOption);
        plan->real->blockQuery = args.Value("--block");
    }
    plan->job.pcapPath = plan->files.pcapPath;
    return true;
}

int Run(const std::vector<std::string>& argv)
{
    ParsedArgs args;
    if (const std::optional<int> exit = ReadArguments(kName, argv, Options(), Help, &args)) {
        return *exit;
    }
    std::string error;
    RunPlan plan;
    if (!Plan(args, &plan, &error)) {
        return UsageError(kName, error);
    }
    StartHost();
    if (plan.real) {
        const bool ok = RunRealJob(*plan.real, stdout);
        std::fflush(stdout);
        return ok ? kExitOk : kExitFailed;
    }
    if (!ApplySettings(plan.files.settings, usbsim::kDemoInstrumentInstance,
                       usbsim::BulkPacketSize(usbsim::DescriptorOptions().speed), stdout, &error)) {
        std::fprintf(stderr, "zorvport run: %s\n", error.c_str());
        return kExitFailed;
    }
    bool ok = usbsim::RunMainJob(plan.job, stdout);
    // The hardware key stays in the registry after the unplugging, as it does
    // on the platform.
    if (!plan.files.exportPath.empty() && !ExportSettings(plan.files.exportPath, plan.files.exportFormat,
                                                          usbsim::kDemoInstrumentInstance, stdout, &error)) {
        std::fprintf(stderr, "zorvport run: %s\n", error.c_str());
        ok = false;
    }
    std::fflush(stdout);
    return ok ? kExitOk : kExitFailed;
}

}  // namespace

int RunCommand(const std::vector<std::string>& args)
{
    return Run(args);
}

}  // namespace tools
