// The hardware-key values have one list, package/settings.tsv. The INF the
// package installs, the README's settings table and the defaults the driver
// itself writes back into an empty hardware key must all agree with it.
#include "host/core/host.h"
#include "host/reg/host_reg.h"
#include "usbsim/demo_instrument.h"
#include "usbsim/tmc_device.h"
#include "usbsim/usbsim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Parses the tab-separated settings list and compares it with the INF text, the README table and
// the registry values left by a driver run in the simulated host. The three comparisons work in
// both directions: entries found in the other source go into a map, each listed setting erases its
// match, and whatever remains is reported as unlisted. Two further tests check the list's own form
// and the INF's device and service entries. Each test reads its files anew, so only the host's
// registry and driver state could carry over, and the test that uses them resets the registry
// first.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace {

struct Setting {
    std::string name;
    std::string type;  // "dword" or "string"
    // Set only for "dword" rows. The tests that dereference it skip "string" rows first, and the
    // README test expects "none" where it is empty.
    std::optional<unsigned long> defaultValue;
    std::string reader;  // "link", "device" or "port"
};

// A file that cannot be opened gives an empty string, not an error, so callers check the result or
// what they parse from it. Binary mode keeps any CR, which InfSection strips itself.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Empty fields in the middle are kept, but one after a final separator is not: "a,,b" gives three
// fields and "a,b," gives two. An empty line gives none.
std::vector<std::string> Split(const std::string& line, char separator)
{
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, separator)) {
        fields.push_back(field);
    }
    return fields;
}

std::vector<Setting> ReadSettings()
{
    std::vector<Setting> settings;
    std::stringstream lines(ReadFile(ZORV_SOURCE_DIR "/package/settings.tsv"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::vector<std::string> f = Split(line, '\t');
        // A row of the wrong width is reported and skipped, so the indexing below stays in range.
        // ASSERT_EQ cannot be used here, since it returns without a value. The fifth column is
        // counted but not stored.
        EXPECT_EQ(f.size(), 5u) << line;
        if (f.size() != 5) {
            continue;
        }
        Setting s{f[0], f[1], std::nullopt, f[3]};
        if (s.type == "dword") {
            // Throws if the column does not start with a number. For a "string" row the column is
            // ignored, whatever it holds.
            s.defaultValue = std::stoul(f[2]);
        }
        settings.push_back(s);
    }
    return settings;
}

// A semicolon starts a comment unless it is inside quotes.
std::string WithoutComment(const std::string& line)
{
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            // Each quote flips the state, so in "a;b" ; note the first semicolon is kept and the
            // text is cut at the second.
            quoted = !quoted;
        } else if (line[i] == ';' && !quoted) {
            return line.substr(0, i);
        }
    }
    return line;
}

// The lines of one INF section, comments and CR removed.
std::vector<std::string> InfSection(const std::string& inf, const std::string& section)
{
    std::vector<std::string> lines;
    std::stringstream stream(inf);
    std::string line;
    bool inside = false;
    while (std::getline(stream, line)) {
        line = WithoutComment(line);
        // On a line of blanks only, find_last_not_of returns npos, and npos + 1 is 0, so the whole
        // line is erased.
        line.erase(line.find_last_not_of(" \r\t") + 1);
        if (!line.empty() && line[0] == '[') {
            // Any header switches collection on or off. The whole line must be equal, so asking
            // for a name does not also match a longer one such as the same name with .HW added. A
            // section that appears twice yields the lines of both.
            inside = line == "[" + section + "]";
        } else if (inside && !line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Returns the value of the first matching line, or an empty string when the section or the key is
// missing. The equals sign must follow the key, so "Class" does not pick up "ClassGuid". The key
// goes into the pattern unescaped and must hold no regex characters.
std::string InfDirective(const std::string& inf, const std::string& section, const std::string& key)
{
    const std::regex pattern("^" + key + R"(\s*=\s*(.*)$)");
    std::smatch match;
    for (const std::string& line : InfSection(inf, section)) {
        if (std::regex_match(line, match, pattern)) {
            return match[1];
        }
    }
    return {};
}

TEST(SettingsList, IsWellFormed)
{
    const std::vector<Setting> settings = ReadSettings();
    ASSERT_FALSE(settings.empty());
    std::set<std::string> names;
    for (const Setting& s : settings) {
        EXPECT_TRUE(names.insert(s.name).second) << s.name << " listed twice";
        EXPECT_TRUE(s.type == "dword" || s.type == "string") << s.name;
        EXPECT_TRUE(s.reader == "link" || s.reader == "device" || s.reader == "port") << s.name;
    }
    EXPECT_EQ(names.count("PortName"), 1u) << "the driver reads it; the list says who writes it";
}

TEST(SettingsAgreement, InfWritesEveryNumberWithItsDefaultWithoutReplacingAUsersValue)
{
    const std::string inf = ReadFile(ZORV_PACKAGE_INF);
    ASSERT_FALSE(inf.empty()) << ZORV_PACKAGE_INF;
    // The .HW section only names the section that holds the registry lines, so the lookup takes
    // two steps.
    const std::string section = InfDirective(inf, "Zorvport_Install.NT.HW", "AddReg");
    ASSERT_FALSE(section.empty()) << "no AddReg in the install section's .HW section";
    // HKR,,"Name",flags,value
    const std::regex line(R"rx(^HKR,,"([^"]+)",(0x[0-9a-fA-F]+),(.*)$)rx");
    std::map<std::string, std::pair<unsigned long, std::string>> written;
    for (const std::string& entry : InfSection(inf, section)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(entry, match, line)) << entry;
        // The flags are parsed as hex, but the value stays text and is later compared with the
        // default in plain decimal, so the same number written as hex would not match.
        written[match[1]] = {std::stoul(match[2], nullptr, 16), match[3]};
    }
    constexpr unsigned long kDwordNoClobber = 0x00010003;  // FLG_ADDREG_TYPE_DWORD | FLG_ADDREG_NOCLOBBER
    for (const Setting& s : ReadSettings()) {
        const auto found = written.find(s.name);
        if (s.type == "string") {
            EXPECT_EQ(found, written.end()) << s.name << ": strings have no default; PortName is the class installer's";
            continue;
        }
        ASSERT_NE(found, written.end()) << s.name << " missing from the INF";
        EXPECT_EQ(found->second.first, kDwordNoClobber) << s.name;
        EXPECT_EQ(found->second.second, std::to_string(*s.defaultValue)) << s.name;
        // Removing the match leaves only entries that the list lacks for the loop below.
        written.erase(found);
    }
    for (const auto& [name, value] : written) {
        ADD_FAILURE() << "the INF writes " << name << ", which the list does not have";
    }
}

// Without the event source the event log cannot render the driver's entries
// with the image's message table; a kernel that ignores the section (Wine)
// would never show the fault.
TEST(PackageInf, BindsUsbtmcInterfacesAsAPortAndRegistersTheEventSource)
{
    const std::string inf = ReadFile(ZORV_PACKAGE_INF);
    ASSERT_FALSE(inf.empty()) << ZORV_PACKAGE_INF;
    EXPECT_EQ(InfDirective(inf, "Version", "Class"), "Ports");
    EXPECT_EQ(InfDirective(inf, "Version", "ClassGuid"), "{4d36e978-e325-11ce-bfc1-08002be10318}");
    std::set<std::string> ids;
    for (const std::string& model : InfSection(inf, "Zorvport_Models.NTamd64.10.0...16299")) {
        ids.insert(model.substr(model.rfind(',') + 2));
    }
    EXPECT_EQ(ids, (std::set<std::string>{"USB\\Class_FE&SubClass_03&Prot_01", "USB\\Class_FE&SubClass_03&Prot_00"}));

    // AddService = name, SPSVCINST_ASSOCSERVICE, service section, event-log section
    const std::vector<std::string> service =
        Split(InfDirective(inf, "Zorvport_Install.NT.Services", "AddService"), ',');
    ASSERT_EQ(service.size(), 4u);
    EXPECT_EQ(service[0], "zorvport");
    const std::string serviceSection = service[2].substr(1);
    EXPECT_EQ(InfDirective(inf, serviceSection, "ServiceType").substr(0, 1), "1") << "SERVICE_KERNEL_DRIVER";
    EXPECT_EQ(InfDirective(inf, serviceSection, "StartType").substr(0, 1), "3") << "SERVICE_DEMAND_START";
    const std::string eventAddReg = InfDirective(inf, service[3].substr(1), "AddReg");
    std::string messageFile, types;
    for (const std::string& line : InfSection(inf, eventAddReg)) {
        if (line.rfind("HKR,,EventMessageFile,", 0) == 0) {
            messageFile = line;
        } else if (line.rfind("HKR,,TypesSupported,", 0) == 0) {
            types = line;
        }
    }
    // The image runs from the driver store (DIRID 13), so the message table is there too.
    EXPECT_NE(messageFile.find(";%13%\\zorvport.sys\""), std::string::npos) << messageFile;
    EXPECT_EQ(types, "HKR,,TypesSupported,0x00010001,7");
}

TEST(SettingsAgreement, ReadmeTableListsEveryValueWithItsDefault)
{
    const std::string readme = ReadFile(ZORV_SOURCE_DIR "/README.md");
    const size_t begin = readme.find("<!-- settings -->");
    const size_t end = readme.find("<!-- end of settings -->");
    ASSERT_NE(begin, std::string::npos) << "README.md has no settings table";
    ASSERT_NE(end, std::string::npos);
    // | "Name" | number or text | default or none | ...
    const std::regex row(R"rx(^\| "([^"]+)" \| (number|text) \| ([^|]*?) \|.*$)rx");
    std::map<std::string, std::pair<std::string, std::string>> rows;
    std::stringstream lines(readme.substr(begin, end - begin));
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, row)) {
            EXPECT_TRUE(rows.emplace(match[1], std::make_pair(match[2], match[3])).second) << match[1];
        }
    }
    for (const Setting& s : ReadSettings()) {
        const auto found = rows.find(s.name);
        ASSERT_NE(found, rows.end()) << s.name << " missing from the README's table";
        EXPECT_EQ(found->second.first, s.type == "dword" ? "number" : "text") << s.name;
        EXPECT_EQ(found->second.second, s.defaultValue ? std::to_string(*s.defaultValue) : "none") << s.name;
        rows.erase(found);
    }
    for (const auto& [name, value] : rows) {
        ADD_FAILURE() << "the README lists " << name << ", which the list does not have";
    }
}

// The driver's own defaults: what it writes back into a hardware key that
// holds nothing, once it has added and started the instrument (AddDevice
// reads the device's and the port's values, START the link's).
TEST(SettingsAgreement, DriverWritesBackTheListedDefaults)
{
    // Values left by an earlier test in this process would otherwise pass for ones the driver
    // wrote.
    host::ResetRegistry();
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(host::LoadDriver({u"zorvport", DriverEntry, {usbsim::kDemoInstrumentId}}, &driver), STATUS_SUCCESS);
    std::vector<host::RegistryValue> written;
    {
        usbsim::UsbBus bus;
        const usbsim::PluggedDevice plugged = bus.Plug(std::make_shared<usbsim::TmcDevice>(usbsim::TmcDeviceConfig{}));
        // Read while the instrument is still plugged in. The enclosing block then destroys the bus
        // before the driver is unloaded.
        written = host::RegistryValues(host::HardwareKeyPath(usbsim::kDemoInstrumentInstance));
        bus.Unplug(plugged);
    }
    host::UnloadDriver(driver);

    std::map<std::string, ULONG> numbers;
    std::set<std::string> texts;
    for (const host::RegistryValue& value : written) {
        const std::string name = host::Utf8(value.name);
        if (value.Dword()) {
            numbers[name] = *value.Dword();
        } else {
            texts.insert(name);  // the installer's ("PortName" as the host's plug gives it)
        }
    }
    for (const Setting& s : ReadSettings()) {
        if (s.type == "string") {
            // Erasing a name that is absent does nothing, so a listed text may be missing from the
            // key, while an unlisted one stays in the set and is reported below.
            texts.erase(s.name);
            continue;
        }
        const auto found = numbers.find(s.name);
        ASSERT_NE(found, numbers.end()) << s.name << " (" << s.reader << ") not written back";
        EXPECT_EQ(found->second, *s.defaultValue) << s.name;
        numbers.erase(found);
    }
    for (const auto& [name, value] : numbers) {
        ADD_FAILURE() << "the driver writes back " << name << " = " << value << ", which the list does not have";
    }
    for (const std::string& name : texts) {
        ADD_FAILURE() << name << " is in the hardware key, and the list has no such text";
    }
}

}  // namespace
