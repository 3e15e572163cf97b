#include "usbsim/main_job.h"

#include "host/core/host.h"
#include "host/core/status_text.h"
#include "host/pnp/devnode.h"
#include "host/user/win32.h"
#include "usbsim/com_client.h"
#include "usbsim/demo_instrument.h"
#include "usbsim/scpi_instrument.h"
#include "usbsim/tmc_device.h"
#include "usbsim/usbsim.h"

#include <cstring>
#include <fstream>
#include <sstream>

// The product driver is linked into this program; ProductDriverImage hands this entry point to the
// host.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace usbsim {

namespace {

// How long a read waits for the first bytes of an answer.
constexpr DWORD kAnswerWaitMs = 10000;
// Counted in answer bytes before escaping. An escaped byte takes four characters, so a full line
// can reach 320 characters plus the dots.
constexpr size_t kShownAnswerBytes = 80;
constexpr double kHostTicksPerSecond = 1e7;  // host::Now counts 100 ns

const char* ArrivalName(host::Arrival arrival)
{
    switch (arrival) {
    case host::Arrival::Started: return "started";
    case host::Arrival::NoDriver: return "no driver serves it";
    case host::Arrival::AddFailed: return "AddDevice failed, device node marked failed";
    case host::Arrival::StartFailed: return "start failed";
    }
    // Reached only for a value outside the enumerators; without a default label the compiler can
    // warn when a new one is not handled.
    return "?";
}

// An answer as one printable line: control bytes escaped, long ones cut.
std::string Printable(std::string_view text)
{
    std::string line;
    for (char c : text.substr(0, kShownAnswerBytes)) {
        if (c == '\n') {
            // The casts keep bytes from 0x80 up from being negative where char is signed: 0xE9
            // prints as \xE9.
            line += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
            line += escaped;
        } else {
            line += c;
        }
    }
    if (text.size() > kShownAnswerBytes) {
        line += "...";
    }
    return line;
}

void PrintEventLog(std::FILE* out)
{
    const auto entries = host::EventLogEntries();
    std::fprintf(out, "event log: %zu entr%s\n", entries.size(), entries.size() == 1 ? "y" : "ies");
    for (const auto& entry : entries) {
        std::fprintf(out, "  %s\n", host::FormatEventLogEntry(entry).c_str());
    }
}

void PrintPool(std::FILE* out)
{
    const auto usage = host::PoolUsageByTag();
    std::fprintf(out, "pool: %zu tag%s outstanding\n", usage.size(), usage.size() == 1 ? "" : "s");
    for (const auto& [tag, use] : usage) {
        std::fprintf(out, "  %-4s %8llu bytes in %llu block%s\n", host::TagName(tag).c_str(),
                     static_cast<unsigned long long>(use.bytes), static_cast<unsigned long long>(use.blocks),
                     use.blocks == 1 ? "" : "s");
    }
}

bool ReadFile(const std::string& path, std::string* bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    // Copying an empty file sets the fail bit of contents, not the bad bit of file, so an empty
    // file counts as read and gives an empty string.
    std::ostringstream contents;
    contents << file.rdbuf();
    *bytes = contents.str();
    return !file.bad();
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    // A failed open needs no test of its own: it sets the fail bit, the write then does nothing
    // and good() returns false.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file.good();
}

bool ImportSettings(const std::string& path, std::FILE* out)
{
    std::string bytes;
    if (!ReadFile(path, &bytes)) {
        std::fprintf(out, "settings %s: cannot be read\n", path.c_str());
        return false;
    }
    host::LineError error;
    if (!host::ImportRegFile(bytes, &error)) {
        std::fprintf(out, "settings %s: refused, line %zu: %s\n", path.c_str(), error.line, error.message.c_str());
        return false;
    }
    std::fprintf(out, "settings %s: imported\n", path.c_str());
    return true;
}

bool ExportSettings(const std::string& path, std::u16string_view instancePath, std::FILE* out)
{
    std::string bytes;
    host::LineError error;
    // The text is built in memory first, so a failed export neither creates the file nor truncates
    // an existing one.
    if (!host::ExportRegFile(host::HardwareKeyPath(instancePath), host::RegFileFormat::Version5, &bytes, &error)) {
        std::fprintf(out, "export %s: %s\n", path.c_str(), error.message.c_str());
        return false;
    }
    if (!WriteFile(path, bytes)) {
        std::fprintf(out, "export %s: cannot be written\n", path.c_str());
        return false;
    }
    std::fprintf(out, "export %s: the instrument's hardware key, %zu bytes\n", path.c_str(), bytes.size());
    return true;
}

// The block's header, size and bytes against the instrument's seeded pattern.
bool CheckBlock(const std::string& answer, size_t requested, uint64_t seed, std::FILE* out)
{
    size_t header = 0;
    bool malformed = false;
    const std::optional<size_t> length = BlockLength(answer, &header, &malformed);
    if (!length) {
        std::fprintf(out, "< %s: not a definite-length block\n", Printable(answer).c_str());
        return false;
    }
    const std::vector<uint8_t> expected = scpi::BlockPattern(seed, requested);
    const bool sized = *length == requested && answer.size() == header + *length + 1 && answer.back() == '\n';
    const bool matches = sized && std::memcmp(answer.data() + header, expected.data(), expected.size()) == 0;
    std::fprintf(out, "< block header \"%s\", %zu data bytes, %zu bytes in all: %s\n", answer.substr(0, header).c_str(),
                 *length, answer.size(),
                 matches ? "matches the instrument's pattern"
                 : sized ? "DIFFERS from the instrument's pattern"
                         : "wrong size");
    return matches;
}

// A query and its one-line answer, printed.
bool QueryLine(ComClient& port, std::string_view query, std::FILE* out)
{
    // The query carries its own line end, so the format adds none.
    std::fprintf(out, "> %s", std::string(query).c_str());
    const std::string answer = port.Write(query) ? port.ReadLine() : std::string();
    std::fprintf(out, "< %s\n", answer.empty() ? "(no answer)" : Printable(answer).c_str());
    // An answer without its line end was cut off by a time-out or an error; it is printed but
    // counts as a failure. What the line says is not judged.
    return !answer.empty() && answer.back() == '\n';
}

// What an application does with the instrument's COM port: open it by the
// name the SERIALCOMM map gives, query, read under serial time-outs, close.
bool DriveComPort(const std::u16string& comName, const MainJobOptions& options, uint64_t seed, std::FILE* out)
{
    ComClient port;
    if (!port.Open(comName)) {
        std::fprintf(out, "open %s: error %lu\n", host::Utf8(host::DevicePath(comName)).c_str(),
                     static_cast<unsigned long>(port.LastError()));
        return false;
    }
    std::fprintf(out, "open %s: handle open\n", host::Utf8(host::DevicePath(comName)).c_str());
    bool ok = port.SetTimeouts(FirstBytesTimeouts(kAnswerWaitMs));
    ok = QueryLine(port, "*IDN?\n", out) && ok;

    const std::string blockQuery = "DATA:BLOC? " + std::to_string(options.blockBytes) + "\n";
    std::fprintf(out, "> %s", blockQuery.c_str());
    std::string block;
    const int64_t asked = host::Now();
    if (port.Write(blockQuery) && port.ReadBlock(&block)) {
        const double seconds = double(host::Now() - asked) / kHostTicksPerSecond;
        ok = CheckBlock(block, options.blockBytes, seed, out) && ok;
        std::fprintf(out, "< %zu bytes in %.3f s", block.size(), seconds);
        std::fprintf(out, seconds > 0 ? ", %.2f MB/s\n" : "\n", double(block.size()) / seconds / 1e6);
    } else {
        std::fprintf(out, "< no complete block (%zu bytes came)\n", block.size());
        ok = false;
    }
    ok = QueryLine(port, "SYST:ERR?\n", out) && ok;
    port.Close();
    std::fprintf(out, "closed %s\n", host::Utf8(comName).c_str());
    return ok;
}

bool WithInstrument(const MainJobOptions& options, std::FILE* out)
{
    // The trace goes to its file as it happens; the bus keeps only a ring.
    const TraceDefaults before = GetTraceDefaults();
    TraceDefaults streamed = before;
    streamed.pcapPath = options.pcapPath;
    // The changed defaults surround only the construction of this bus; restoring them right after
    // keeps later buses from writing to the same file.
    SetTraceDefaults(streamed);
    UsbBus bus;
    SetTraceDefaults(before);
    auto device = std::make_shared<TmcDevice>(TmcDeviceConfig{});
    const PluggedDevice plugged = bus.Plug(device);
    std::fprintf(out, "plug %s: %s\n", host::Utf8(plugged.instancePath).c_str(), ArrivalName(plugged.arrival));
    const std::vector<std::u16string> names = SerialCommNames();
    for (const std::u16string& name : names) {
        std::fprintf(out, "SERIALCOMM: %s\n", host::Utf8(name).c_str());
    }
    // The first name is taken as the instrument's port, which relies on no other driver having
    // registered one. If the device did not start or no name is listed, the port is not tried.
    bool ok = plugged.arrival == host::Arrival::Started && !names.empty() &&
              DriveComPort(names.front(), options, device->Config().seed, out);
    if (!options.exportPath.empty()) {
        // Done while the instrument is still plugged in, and also after a failed port session, so
        // the key can be inspected.
        ok = ExportSettings(options.exportPath, plugged.instancePath, out) && ok;
    }
    // EndStream is called only if the trace file could be opened; either failure makes the whole
    // job fail.
    const bool written = bus.StreamOpened() && bus.Trace().EndStream();
    std::fprintf(out, "URB trace: %llu records %s %s\n", static_cast<unsigned long long>(bus.Trace().Streamed()),
                 written ? "written to" : "could NOT be written to", options.pcapPath.c_str());
    ok = written && ok;
    // A device that failed to start can still have a PDO and has to be unplugged too.
    if (plugged.pdo != nullptr) {
        bus.Unplug(plugged);
    }
    // Printed after the unplug, so entries logged during the removal are included.
    PrintEventLog(out);
    return ok;
}

}  // namespace

host::DriverImage ProductDriverImage()
{
    // The product serves USBTMC instruments by their interface class.
    return {u"zorvport", DriverEntry, {u"USB\\Class_FE&SubClass_03"}};
}

bool RunMainJob(const MainJobOptions& options, std::FILE* out)
{
    const host::DriverImage image = ProductDriverImage();
    PDRIVER_OBJECT driver = nullptr;
    const NTSTATUS status = host::LoadDriver(image, &driver);
    std::fprintf(out, "load driver \"%s\": status %s\n", host::Utf8(image.name).c_str(),
                 host::StatusText(status).c_str());
    // Nothing was loaded, so there is nothing to unload; the event log may tell why.
    if (!NT_SUCCESS(status)) {
        PrintEventLog(out);
        return false;
    }
    // Settings go in before the instrument is plugged. If they are refused the instrument is
    // skipped, but the driver is still unloaded below.
    bool ok = options.settingsPath.empty() || ImportSettings(options.settingsPath, out);
    if (ok) {
        // The bus and the device are locals of WithInstrument, so both are released when it
        // returns and cannot count as leaks at the unload.
        ok = WithInstrument(options, out);
        std::fprintf(out, "unplugged\n");
    }
    host::UnloadDriver(driver);  // stops with "leak at unload" if anything is left
    std::fprintf(out, "unloaded; leak check passed\n");
    PrintPool(out);
    std::fprintf(out, "%s\n", ok ? "main job: done" : "main job: FAILED");
    return ok;
}

}  // namespace usbsim
