#include "usbsim/demo_instrument.h"

namespace usbsim {

std::optional<size_t> BlockLength(std::string_view text, size_t* headerBytes, bool* malformed)
{
    *malformed = false;
    if (text.size() < 2) {
        *malformed = !text.empty() && text[0] != '#';
        return std::nullopt;
    }
    // A definite-length block names 1..9 length digits; "#0" is the
    // indefinite form, which this reader does not take.
    if (text[0] != '#' || text[1] < '1' || text[1] > '9') {
        *malformed = true;
        return std::nullopt;
    }
    const size_t digits = static_cast<size_t>(text[1] - '0');
    if (text.size() < 2 + digits) {
        return std::nullopt;
    }
    size_t length = 0;
    for (size_t i = 0; i < digits; i++) {
        const char c = text[2 + i];
        if (c < '0' || c > '9') {
            *malformed = true;
            return std::nullopt;
        }
        length = length * 10 + static_cast<size_t>(c - '0');
    }
    *headerBytes = 2 + digits;
    return length;
}

}  // namespace usbsim
