#include "tools/instrument_options.h"

#include "host/core/host.h"
#include "host/core/trace_areas.h"
#include "tools/files.h"
#include "tools/usb_choice.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace tools {

namespace {

// The help text of --instruments repeats this limit, so the two have to change together.
constexpr unsigned kMostInstruments = 8;
constexpr unsigned long kLongestDelayMs = 60000;

bool Number(const ParsedArgs& args, const char* name, int base, unsigned long lowest, unsigned long highest,
            unsigned long* value, std::string* error)
{
    if (!args.Has(name)) {
        return true;
    }
    const std::string text = args.Value(name);
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || text[0] == '-' || text[0] == ' ' || number < lowest || number > highest) {
        char range[64];
        std::snprintf(range, sizeof range, base == 16 ? "0x%lx to 0x%lx" : "%lu to %lu", lowest, highest);
        *error = std::string(name) + " takes " + (base == 16 ? "a hexadecimal number" : "a number") + " from " + range +
                 ", not \"" + text + "\"";
        return false;
    }
    *value = number;
    return true;
}

}  // namespace

std::vector<OptionSpec> InstrumentOptionSpecs()
{
    return {
        {"--vid", "HEX", false, "the instrument's vendor ID (default 5a56)"},
        {"--pid", "HEX", false, "its product ID (default 0488)"},
        {"--speed", "SPEED", false, "full (64-byte bulk packets) or high (512, the default)"},
        {"--serial", "TEXT", false, "its serial number (default ZS000001)"},
        {"--delay", "MS", false, "each answer is ready this long after its request (default 0)"},
        {"--instruments", "N", false, "plug in N instruments (1 to 8), serial numbers counted up"},
        {"--port", "COMn", false, "the COM port to open (default: the first instrument's)"},
        {"--settings", "FILE.reg", false,
         "import a registry file before plugging in; a malformed file, a value\n"
         "the driver does not read or one of the wrong type is refused"},
        {"--set", "NAME=VALUE", true, "set one value of the first instrument's hardware key (after --settings)"},
        {"--export", "FILE.reg", false, "write the first instrument's hardware key at the end"},
        {"--export-format", "FORMAT", false,
         "utf16 (default): regedit's \"Windows Registry Editor Version 5.00\",\n"
         "UTF-16 text that Linux tools show as noise; regedit4: \"REGEDIT4\",\n"
         "8-bit text, plain ASCII for the driver's values"},
        {"--pcap", "FILE", false, "write the URB trace there at the end (usbmon pcap for tshark, Wireshark)"},
        UsbOptionSpec(),
    };
}

std::vector<OptionSpec> WithInstrumentOptions(std::vector<OptionSpec> own)
{
    for (const OptionSpec& spec : InstrumentOptionSpecs()) {
        own.push_back(spec);
    }
    return own;
}

std::string EnvironmentHelp()
{
    std::string areas;
    for (const std::string& area : host::TraceAreas()) {
        areas += area + ", ";
    }
    return "environment:\n  ZORV_TRACE=AREA,...    the driver's trace lines of those areas on standard\n"
           "                         error (" +
           areas + "or all)\n";
}

std::u16string FirstInstancePath(const InstrumentOptions& options)
{
    char ids[32];
    // The four-digit padding is part of the path: product ID 0x488 has to appear as PID_0488. With
    // 16-bit IDs the text takes 22 characters and a terminator, which fits the buffer.
    std::snprintf(ids, sizeof ids, "USB\\VID_%04X&PID_%04X\\", options.config.vendorId, options.config.productId);
    return host::Utf16(std::string(ids) + options.config.serialNumber);
}

bool PlanInstruments(const ParsedArgs& args, InstrumentPlan* plan, std::string* error)
{
    if (const std::string refused = SimulatedOnlyOption(args); !refused.empty()) {
        *error = refused;
        return false;
    }
    if (args.Has(kUsbOption)) {
        usbreal::DeviceFilter filter;
        if (!ParseUsbChoice(args.Value(kUsbOption), &filter, error)) {
            return false;
        }
        plan->instruments.usb = filter;
        plan->usbChoice = args.Value(kUsbOption);
    }
    usbsim::TmcDeviceConfig& config = plan->instruments.config;
    unsigned long vid = config.vendorId, pid = config.productId, delay = 0, count = 1;
    if (!Number(args, "--vid", 16, 1, 0xFFFF, &vid, error) || !Number(args, "--pid", 16, 0, 0xFFFF, &pid, error) ||
        !Number(args, "--delay", 10, 0, kLongestDelayMs, &delay, error) ||
        !Number(args, "--instruments", 10, 1, kMostInstruments, &count, error)) {
        return false;
    }
    config.vendorId = static_cast<uint16_t>(vid);
    config.productId = static_cast<uint16_t>(pid);
    plan->instruments.answerDelayMs = static_cast<uint32_t>(delay);
    plan->instruments.count = static_cast<unsigned>(count);
    const std::string speed = args.Value("--speed", "high");
    if (speed != "high" && speed != "full") {
        *error = "--speed takes full or high, not \"" + speed + "\"";
        return false;
    }
    config.descriptors.speed = speed == "full" ? usbsim::Speed::Full : usbsim::Speed::High;
    config.serialNumber = args.Value("--serial", config.serialNumber);
    for (char c : config.serialNumber) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            *error = "--serial takes letters and digits only (it becomes part of the instance path), not \"" +
                     config.serialNumber + "\"";
            return false;
        }
    }
    plan->instruments.portName = args.Value("--port");
    return PlanRunFiles(args, "", &plan->files, error);
}

bool PlanRunFiles(const ParsedArgs& args, const std::string& defaultPcap, RunFiles* files, std::string* error)
{
    if (const char* trace = std::getenv("ZORV_TRACE"); trace != nullptr && !host::CheckTraceSetting(trace, error)) {
        return false;
    }
    // The host would end the process on these at its start; checked here they
    // are usage errors like any other, with the help's pointer.
    host::HostOptions unused;
    if (const std::optional<std::string> bad = host::ApplyEnvironment(&unused)) {
        *error = *bad;
        return false;
    }
    if (!ParseExportFormat(args.Value("--export-format", "utf16"), &files->exportFormat, error)) {
        return false;
    }
    if (args.Has("--export-format") && !args.Has("--export")) {
        *error = "--export-format needs --export FILE.reg";
        return false;
    }
    const std::string pcap = args.Value("--pcap", defaultPcap);
    files->pcapPath = pcap.empty() ? "" : AbsolutePath(pcap);
    files->exportPath = args.Value("--export");
    std::string reason;
    const std::pair<const char*, std::string> outputs[] = {{"--pcap", files->pcapPath},
                                                           {"--export", files->exportPath}};
    for (const auto& [option, path] : outputs) {
        if (!path.empty() && !CheckWritable(path, &reason)) {
            *error = std::string(option) + " " + path + ": " + reason;
            return false;
        }
    }
    if (!files->pcapPath.empty() && !files->exportPath.empty() && SamePath(files->pcapPath, files->exportPath)) {
        *error = "--export and --pcap name the same file, " + files->exportPath;
        return false;
    }
    return PrepareSettings(args.Value("--settings"),
                           args.Has("--set") ? args.values.at("--set") : std::vector<std::string>{}, &files->settings,
                           error);
}

bool StartSession(const InstrumentPlan& plan, Session* session, std::string* error)
{
    StartHost(plan.clock);
    if (plan.instruments.usb) {
        InstrumentOptions instruments = plan.instruments;
        return ChooseUsbInstrument(plan.usbChoice, &*instruments.usb, error) && session->Start(instruments, "", error);
    }
    return ApplySettings(plan.files.settings, FirstInstancePath(plan.instruments), BulkPacketBytes(plan.instruments),
                         stderr, error) &&
           session->Start(plan.instruments, plan.files.pcapPath, error);
}

bool FinishSession(const InstrumentPlan& plan, Session* session)
{
    bool ok = session->Finish();
    std::string error;
    if (!plan.files.exportPath.empty() && !ExportSettings(plan.files.exportPath, plan.files.exportFormat,
                                                          FirstInstancePath(plan.instruments), stderr, &error)) {
        std::fprintf(stderr, "zorvport: %s\n", error.c_str());
        ok = false;
    }
    return ok;
}

}  // namespace tools
