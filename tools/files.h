// Files the command reads and writes, with the system's reason on every
// failure, and output paths checked before any work starts, so that a run is
// never lost to a path that turns out unwritable at its end.
#pragma once

#include <string>

namespace tools {

// "cannot be read: No such file or directory" on failure.
bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* error);
bool WriteWholeFile(const std::string& path, const std::string& bytes, std::string* error);
// Whether path can be created or overwritten, without touching it: its
// directory exists and is writable, and it is no directory itself.
bool CheckWritable(const std::string& path, std::string* error);
// Whether two paths name the same file (existing or not).
bool SamePath(const std::string& a, const std::string& b);

// The path made absolute against the working directory, for messages.
std::string AbsolutePath(const std::string& path);
// Where outputs go by default: the build directory when the command's
// binary is in one (never the working directory then), the working
// directory for an installed command.
std::string OutputDirectory();

}  // namespace tools
