#include "usbsim/com_client.h"

#include "usbsim/demo_instrument.h"

#include <memory>

namespace usbsim {

namespace {

constexpr char16_t kSerialCommKey[] = u"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr DWORD kValueNameChars = 256;
constexpr DWORD kEveryMs = 0xFFFFFFFF;  // MAXDWORD in COMMTIMEOUTS

// Where a read lands, kept per thread: ReadFile writes the bytes it returns,
// so the buffer is neither cleared nor allocated again for each read.
char* ReadBuffer(size_t size)
{
    thread_local std::unique_ptr<char[]> buffer;
    thread_local size_t capacity = 0;
    if (capacity < size) {
        buffer.reset(new char[size]);
        capacity = size;
    }
    return buffer.get();
}

// Reads up to max bytes to the end of bytes; false when the read failed.
bool ReadInto(HANDLE handle, size_t max, std::string* bytes, DWORD* lastError)
{
    char* landing = ReadBuffer(max);
    DWORD read = 0;
    if (!ReadFile(handle, landing, static_cast<DWORD>(max), &read, nullptr)) {
        *lastError = GetLastError();
        return false;
    }
    bytes->append(landing, read);
    return true;
}

}  // namespace

std::vector<std::u16string> SerialCommNames()
{
    std::vector<std::u16string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD index = 0;; index++) {
        WCHAR valueName[kValueNameChars];
        // Reset on each pass, because RegEnumValueW overwrites the size with the length it found.
        DWORD valueChars = kValueNameChars;
        WCHAR data[kValueNameChars] = {};
        // One WCHAR is held back from the zeroed buffer (510 of 512 bytes offered), so the text
        // ends in a null even if the registry value was stored without one.
        DWORD dataBytes = sizeof data - sizeof(WCHAR);
        DWORD type = 0;
        if (RegEnumValueW(key, index, valueName, &valueChars, nullptr, &type, reinterpret_cast<LPBYTE>(data),
                          &dataBytes) != ERROR_SUCCESS) {
            break;
        }
        if (type == REG_SZ) {
            names.emplace_back(data);
        }
    }
    RegCloseKey(key);
    return names;
}

COMMTIMEOUTS FirstBytesTimeouts(DWORD totalMs)
{
    COMMTIMEOUTS timeouts = {};
    timeouts.ReadIntervalTimeout = kEveryMs;
    timeouts.ReadTotalTimeoutMultiplier = kEveryMs;
    timeouts.ReadTotalTimeoutConstant = totalMs;
    return timeouts;
}

ComClient::~ComClient()
{
    Close();
}

bool ComClient::Open(std::u16string_view name, DWORD flags)
{
    // The port is opened with share mode 0, so a handle still held here would make reopening the
    // same port fail.
    Close();
    const std::u16string path = name.starts_with(u"\\") ? std::u16string(name) : host::DevicePath(name);
    mHandle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (mHandle == INVALID_HANDLE_VALUE) {
        mLastError = GetLastError();
        return false;
    }
    return true;
}

void ComClient::Close()
{
    if (mHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(mHandle);
        mHandle = INVALID_HANDLE_VALUE;
    }
}

bool ComClient::Control(DWORD code, const void* input, DWORD inputBytes, void* output, DWORD outputBytes,
                        DWORD* returned)
{
    DWORD bytes = 0;
    const BOOL ok =
        DeviceIoControl(mHandle, code, const_cast<void*>(input), inputBytes, output, outputBytes, &bytes, nullptr);
    if (returned != nullptr) {
        *returned = bytes;
    }
    if (!ok) {
        mLastError = GetLastError();
    }
    return ok;
}

bool ComClient::SetTimeouts(COMMTIMEOUTS timeouts)
{
    if (!SetCommTimeouts(mHandle, &timeouts)) {
        mLastError = GetLastError();
        return false;
    }
    return true;
}

bool ComClient::Write(std::string_view text)
{
    DWORD written = 0;
    if (!WriteFile(mHandle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
        mLastError = GetLastError();
        return false;
    }
    // A write time-out can end a successful WriteFile early; that returns false with mLastError
    // unchanged.
    return written == text.size();
}

std::string ComClient::ReadSome(size_t max)
{
    std::string bytes;
    ReadInto(mHandle, max, &bytes, &mLastError);
    return bytes;
}

std::string ComClient::ReadLine()
{
    std::string line;
    // Tests just the last byte gathered, so the result may hold several lines.
    while (line.empty() || line.back() != '\n') {
        const std::string more = ReadSome(256);
        if (more.empty()) {
            break;
        }
        line += more;
    }
    return line;
}

bool ComClient::ReadBlock(std::string* answer, size_t chunk)
{
    answer->clear();
    for (;;) {
        size_t header = 0;
        bool malformed = false;
        const std::optional<size_t> length = BlockLength(*answer, &header, &malformed);
        if (malformed) {
            return false;
        }
        const size_t wanted = length ? header + *length + 1 : 0;
        if (length && answer->size() >= wanted) {
            return answer->size() == wanted && answer->back() == '\n';
        }
        if (length) {
            answer->reserve(wanted);
        }
        const size_t next = length ? std::min(chunk, wanted - answer->size()) : 1;
        const size_t before = answer->size();
        if (!ReadInto(mHandle, next, answer, &mLastError) || answer->size() == before) {
            return false;
        }
    }
}

}  // namespace usbsim
