#include "usbsim/arrival.h"

#include "host/reg/host_reg.h"

#include <mutex>

namespace usbsim {

namespace {

constexpr char16_t kPortNameValue[] = u"PortName";
constexpr size_t kComDbBytes = kComPortCount / 8;

// Serialises the arbiter's read-modify-write of its database.
std::mutex& ArbiterMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The result has kComDbBytes bytes whatever the registry holds, which ClaimLocked relies on when
// it indexes. Missing bytes read as zero, meaning free.
std::vector<uint8_t> ReadComDb()
{
    std::vector<uint8_t> database(kComDbBytes, 0);
    if (const std::optional<host::RegistryValue> value = host::ReadRegistryValue(ComNameArbiterKey, ComDbValue)) {
        for (size_t i = 0; i < database.size() && i < value->data.size(); i++) {
            database[i] = value->data[i];
        }
    }
    return database;
}

}  // namespace

// Port n is bit (n - 1) % 8 of byte (n - 1) / 8, so COM10 is bit 1 of byte 1. Ports beyond the end
// of the database count as free.
std::optional<unsigned> LowestFreeComPort(const std::vector<uint8_t>& database, unsigned first)
{
    for (unsigned number = first == 0 ? 1 : first; number <= kComPortCount; number++) {
        const size_t byte = (number - 1) / 8;
        const bool claimed = byte < database.size() && (database[byte] >> ((number - 1) % 8) & 1) != 0;
        if (!claimed) {
            return number;
        }
    }
    return std::nullopt;
}

namespace {

void ClaimLocked(std::vector<uint8_t>& database, unsigned number)
{
    database[(number - 1) / 8] |= static_cast<uint8_t>(1u << ((number - 1) % 8));
    host::WriteRegistryValue(ComNameArbiterKey, ComDbValue, REG_BINARY, database.data(), database.size());
}

std::optional<unsigned> ClaimLowestFree(unsigned first)
{
    std::lock_guard guard(ArbiterMutex());
    std::vector<uint8_t> database = ReadComDb();
    const std::optional<unsigned> number = LowestFreeComPort(database, first);
    if (number) {
        ClaimLocked(database, *number);
    }
    return number;
}

}  // namespace

void ClaimComPort(unsigned number)
{
    if (number == 0 || number > kComPortCount) {
        return;
    }
    std::lock_guard guard(ArbiterMutex());
    std::vector<uint8_t> database = ReadComDb();
    ClaimLocked(database, number);
}

bool ComPortClaimed(unsigned number)
{
    if (number == 0 || number > kComPortCount) {
        return false;
    }
    // The search starts at number itself, so it returns number exactly when that bit is clear; a
    // later port or nullopt means claimed.
    return LowestFreeComPort(ReadComDb(), number) != number;
}

std::optional<unsigned> ComPortNumber(std::u16string_view portName)
{
    if (portName.size() < 4 || portName.size() > 6 ||
        (portName.substr(0, 3) != u"COM" && portName.substr(0, 3) != u"com")) {
        return std::nullopt;
    }
    unsigned number = 0;
    for (char16_t c : portName.substr(3)) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        number = number * 10 + (c - u'0');
    }
    return number >= 1 && number <= kComPortCount ? std::optional<unsigned>(number) : std::nullopt;
}

void InstallPortsDevice(host::DevNode* node)
{
    if (!host::DevNodeDriverKeyName(node).empty()) {
        return;  // installed before: its keys and values stay as they are
    }
    host::AssignDevNodeDriverKey(node, host::PortsClassGuid, host::PortsClassName);

    const std::u16string instance = host::DevNodeInstancePath(node);
    // A preset name is kept even when it yields no valid number; then nothing is claimed.
    if (const std::optional<host::RegistryValue> preset = host::ReadHardwareValue(instance, kPortNameValue)) {
        if (const std::optional<unsigned> number = ComPortNumber(preset->Text())) {
            ClaimComPort(*number);
        }
        return;
    }
    if (const std::optional<unsigned> number = ClaimLowestFree(kFirstInstalledComPort)) {
        host::PresetHardwareString(instance, kPortNameValue, u"COM" + host::Utf16(std::to_string(*number)));
    }
}

}  // namespace usbsim
