#include "tools/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tools {

namespace {

// Reads errno, so it has to run before another call, fclose included, can overwrite it.
std::string Reason(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* error)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = Reason("cannot be read");
        return false;
    }
    // On Linux, fopen with "rb" succeeds on a directory and only the read fails, so the open file
    // is asked what it is.
    struct stat info {};
    if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(file);
        *error = "cannot be read: it is a directory";
        return false;
    }
    bytes->clear();
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes->append(buffer, got);
    }
    const bool failed = std::ferror(file) != 0;
    if (failed) {
        *error = Reason("cannot be read");
    }
    std::fclose(file);
    return !failed;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes, std::string* error)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *error = Reason("cannot be written");
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (!written) {
        *error = Reason("cannot be written");
    }
    // Buffered bytes may reach the disk only at fclose, so a full disk can first show here. An
    // earlier fwrite error keeps its own message.
    if (std::fclose(file) != 0 && written) {
        *error = Reason("cannot be written");
        return false;
    }
    return written;
}

bool CheckWritable(const std::string& path, std::string* error)
{
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            *error = "cannot be written: it is a directory";
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            *error = Reason("cannot be written");
            return false;
        }
        return true;
    }
    // ENOENT means only that there is no such file yet, so its directory decides below.
    if (errno != ENOENT) {
        *error = Reason("cannot be written");
        return false;
    }
    std::string directory = std::filesystem::path(path).parent_path().string();
    // A bare name such as out.pcap has no parent part and belongs to the working directory.
    if (directory.empty()) {
        directory = ".";
    }
    if (stat(directory.c_str(), &info) != 0) {
        *error = Reason(("cannot be written: directory " + directory).c_str());
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = "cannot be written: " + directory + " is not a directory";
        return false;
    }
    // Creating a file needs both write and search permission on its directory.
    if (access(directory.c_str(), W_OK | X_OK) != 0) {
        *error = Reason(("cannot be written: directory " + directory).c_str());
        return false;
    }
    return true;
}

bool SamePath(const std::string& a, const std::string& b)
{
    std::error_code ignored;
    // weakly_canonical resolves the part that exists and normalizes the rest, so "a/../x.pcap"
    // equals "x.pcap" before x.pcap exists.
    return std::filesystem::weakly_canonical(a, ignored) == std::filesystem::weakly_canonical(b, ignored);
}

std::string AbsolutePath(const std::string& path)
{
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    return absolute.empty() ? path : absolute.lexically_normal().string();
}

std::string OutputDirectory()
{
    // An installed binary sits in a system folder no user writes to: there
    // the outputs go where the user works, as other tools' do.
    std::error_code failed;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed || !std::filesystem::exists(self.parent_path() / "CMakeCache.txt", failed)) {
        return std::filesystem::current_path().string();
    }
    return self.parent_path().string();
}

}  // namespace tools
