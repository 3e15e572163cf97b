// --log FILE: what went to the instrument and what came back, a line per
// piece with its local time to the microsecond, control bytes escaped:
//   2026-12-18 10:00:00.123456 > *IDN?\n
//   2026-12-18 10:00:00.123789 < Zorvsim,USB488 Simulated Instrument,...\n
// Safe to call from two threads (the bridge's reader logs what it passes on).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace tools {

class ExchangeLog {
public:
    ExchangeLog() = default;
    ~ExchangeLog();
    ExchangeLog(const ExchangeLog&) = delete;
    ExchangeLog& operator=(const ExchangeLog&) = delete;

    // Opens path for appending; false with *error. Without it nothing is logged.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const { return mFile != nullptr; }

    void Sent(std::string_view bytes) { Write('>', bytes); }
    void Received(std::string_view bytes) { Write('<', bytes); }
    // A line of the tool's own: "# client hung up".
    void Note(std::string_view text) { Write('#', text); }

    static constexpr size_t kShownBytes = 4096;  // a longer piece is cut, with its size

private:
    void Write(char direction, std::string_view bytes);

    std::mutex mLock;  // guards mFile's lines
    std::FILE* mFile = nullptr;
};

}  // namespace tools
