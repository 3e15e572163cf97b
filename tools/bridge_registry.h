// Where running bridges make themselves known, so that "zorvport ports" can
// list them and a second bridge does not take over a link a live one serves:
// one small file per bridge in a per-user folder ($XDG_RUNTIME_DIR/zorvport,
// or /tmp/zorvport-UID without it), written when the bridge starts or its
// tty changes and removed when it ends. A file whose process has ended (or
// whose process id now belongs to another process, told by its start time)
// is stale and ignored. The folder holds the bridges' default links too.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tools {

struct BridgeRecord {
    long pid = 0;
    unsigned long long startTime = 0;  // the process's start (/proc/PID/stat), so that a reused pid is told apart
    std::string instrument;            // the first instrument's instance path
    std::string port;                  // its COM name
    std::string tty;                   // the pseudo-terminal; empty while there is none (instrument away)
    std::string link;                  // the symlink to it
};

// One record as its file holds it ("key=value" lines), and back; nullopt
// for a file that is not one.
std::string FormatRecord(const BridgeRecord& record);
std::optional<BridgeRecord> ParseRecord(const std::string& text);

// The folder, created (mode 0700) when missing. Refused, with *error, when
// what is there is no directory of this user's that only they may write (a
// symlink planted there included).
bool RuntimeDirectory(std::string* path, std::string* error);

// The start time of process pid, 0 when there is none.
unsigned long long ProcessStartTime(long pid);

// The bridges whose processes run, by process id; stale files are removed.
std::vector<BridgeRecord> LiveBridges(const std::string& directory);

// This process's record, replaced as a whole (never half written) at each
// Write and removed by the destructor.
class Registration {
public:
    explicit Registration(std::string directory) : mDirectory(std::move(directory)) {}
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    bool Write(const BridgeRecord& record, std::string* error);

private:
    std::string mDirectory;
    std::string mPath;  // empty until written
};

// False with *error when link points at the tty of a live bridge other
// than this process (and force is not given).
bool CheckLinkFree(const std::string& link, bool force, std::string* error);

// Points link at target. A symlink there is replaced in one step (never
// followed); anything else is refused, and so is a link to the tty of a
// live bridge other than this process unless force.
bool PointLink(const std::string& link, const std::string& target, bool force, std::string* error);

// Removes link if it still points at target (a bridge that took it over keeps it).
void RemoveLinkTo(const std::string& link, const std::string& target);

}  // namespace tools
