#include "tools/exchange_log.h"

#include "tools/answer_view.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace tools {

ExchangeLog::~ExchangeLog()
{
    if (mFile != nullptr) {
        std::fclose(mFile);
    }
}

bool ExchangeLog::Open(const std::string& path, std::string* error)
{
    mFile = std::fopen(path.c_str(), "a");
    if (mFile == nullptr) {
        *error = "--log " + path + ": cannot be written: " + std::strerror(errno);
        return false;
    }
    return true;
}

void ExchangeLog::Write(char direction, std::string_view bytes)
{
    if (mFile == nullptr) {
        return;
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[40];
    const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + length, sizeof stamp - length, ".%06ld", static_cast<long>(now.tv_usec));
    const std::string text = direction == '#' ? std::string(bytes) : PrintableText(bytes, kShownBytes);
    const std::lock_guard<std::mutex> hold(mLock);
    std::fprintf(mFile, "%s %c %s\n", stamp, direction, text.c_str());
    std::fflush(mFile);
}

}  // namespace tools
