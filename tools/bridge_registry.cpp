#include "tools/bridge_registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tools {

namespace {

constexpr char kRecordPrefix[] = "bridge-";
constexpr mode_t kPrivateDirectory = 0700;
constexpr mode_t kPrivateFile = 0600;

std::string ReadLink(const std::string& link)
{
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, size_t(length)) : "";
}

std::string Reason(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

}  // namespace

std::string FormatRecord(const BridgeRecord& record)
{
    return "pid=" + std::to_string(record.pid) + "\nstart=" + std::to_string(record.startTime) +
           "\ninstrument=" + record.instrument + "\nport=" + record.port + "\ntty=" + record.tty +
           "\nlink=" + record.link + "\n";
}

std::optional<BridgeRecord> ParseRecord(const std::string& text)
{
    BridgeRecord record;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            return std::nullopt;
        }
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        char* end = nullptr;
        if (key == "pid") {
            record.pid = std::strtol(value.c_str(), &end, 10);
        } else if (key == "start") {
            record.startTime = std::strtoull(value.c_str(), &end, 10);
        } else if (key == "instrument") {
            record.instrument = value;
        } else if (key == "port") {
            record.port = value;
        } else if (key == "tty") {
            record.tty = value;
        } else if (key == "link") {
            record.link = value;
        }
        if (end != nullptr && (*end != '\0' || value.empty())) {
            return std::nullopt;
        }
    }
    if (record.pid <= 0) {
        return std::nullopt;
    }
    return record;
}

bool RuntimeDirectory(std::string* path, std::string* error)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    *path = runtime != nullptr && runtime[0] == '/' ? std::string(runtime) + "/zorvport"
                                                    : "/tmp/zorvport-" + std::to_string(geteuid());
    if (mkdir(path->c_str(), kPrivateDirectory) != 0 && errno != EEXIST) {
        *error = Reason(*path + " cannot be made");
        return false;
    }
    struct stat info {};
    if (lstat(path->c_str(), &info) != 0) {
        *error = Reason(*path);
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = *path + " is not a directory of this user's that only they may write; not used";
        return false;
    }
    return true;
}

unsigned long long ProcessStartTime(long pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields after it
    // are plain: state is field 3, the start time field 22.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; index++) {
        if (index == 22) {
            return std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    return 0;
}

std::vector<BridgeRecord> LiveBridges(const std::string& directory)
{
    std::vector<BridgeRecord> live;
    DIR* folder = opendir(directory.c_str());
    if (folder == nullptr) {
        return live;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.rfind(kRecordPrefix, 0) != 0 || name.find('.') != std::string::npos) {
            continue;
        }
        const std::string path = directory + "/" + name;
        std::ifstream file(path);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::optional<BridgeRecord> record = ParseRecord(text);
        if (record && ProcessStartTime(record->pid) == record->startTime && record->startTime != 0) {
            live.push_back(*record);
        } else if (record) {
            unlink(path.c_str());  // its bridge has ended
        }
    }
    closedir(folder);
    std::sort(live.begin(), live.end(), [](const BridgeRecord& a, const BridgeRecord& b) { return a.pid < b.pid; });
    return live;
}

Registration::~Registration()
{
    if (!mPath.empty()) {
        unlink(mPath.c_str());
    }
}

bool Registration::Write(const BridgeRecord& record, std::string* error)
{
    const std::string path = mDirectory + "/" + kRecordPrefix + std::to_string(getpid());
    const std::string temporary = path + ".new";
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFile);
    if (fd < 0) {
        *error = Reason(temporary + " cannot be written");
        return false;
    }
    const std::string text = FormatRecord(record);
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        *error = Reason(path + " cannot be written");
        unlink(temporary.c_str());
        return false;
    }
    mPath = path;
    return true;
}

bool CheckLinkFree(const std::string& link, bool force, std::string* error)
{
    const std::string current = ReadLink(link);
    std::string directory;
    std::string ignored;
    if (force || current.empty() || !RuntimeDirectory(&directory, &ignored)) {
        return true;
    }
    for (const BridgeRecord& bridge : LiveBridges(directory)) {
        if (bridge.pid != getpid() && bridge.tty == current) {
            *error = "--link " + link + ": bridge " + std::to_string(bridge.pid) + " serves it (" + bridge.port +
                     " on " + bridge.tty + "); --force takes it over, --link PATH names another";
            return false;
        }
    }
    return true;
}

bool PointLink(const std::string& link, const std::string& target, bool force, std::string* error)
{
    struct stat info {};
    if (lstat(link.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        *error = "--link " + link + ": exists and is no symlink; not replaced";
        return false;
    }
    if (!CheckLinkFree(link, force, error)) {
        return false;
    }
    // A new symlink beside it, renamed over it: the old one is replaced in one step and never followed.
    const std::string temporary = link + ".zorvport-" + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0) {
        *error = Reason("--link " + link);
        return false;
    }
    if (rename(temporary.c_str(), link.c_str()) != 0) {
        *error = Reason("--link " + link);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void RemoveLinkTo(const std::string& link, const std::string& target)
{
    if (!target.empty() && ReadLink(link) == target) {
        unlink(link.c_str());
    }
}

}  // namespace tools
