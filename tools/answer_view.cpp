#include "tools/answer_view.h"

#include "usbsim/demo_instrument.h"

#include <cstdio>

namespace tools {

std::string PrintableText(std::string_view text, size_t maxBytes)
{
    std::string line;
    for (char c : text.substr(0, maxBytes)) {
        // Where char is signed, bytes from 0x80 up would be negative, pass the test for control
        // bytes and print with extra F digits.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            line += escaped;
        } else {
            line += c;
        }
    }
    if (text.size() > maxBytes) {
        line += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return line;
}

std::string HexPreview(std::string_view bytes, size_t maxBytes)
{
    std::string hex;
    for (size_t i = 0; i < bytes.size() && i < maxBytes; i++) {
        char item[4];
        std::snprintf(item, sizeof item, "%02x", static_cast<unsigned char>(bytes[i]));
        hex += std::string(i == 0 ? "" : " ") + item;
    }
    return bytes.size() > maxBytes ? hex + " ..." : hex;
}

std::optional<BlockAnswer> ParseBlock(std::string_view text)
{
    size_t header = 0;
    bool malformed = false;
    const std::optional<size_t> length = usbsim::BlockLength(text, &header, &malformed);
    // An answer cut short counts as no block, which lets DescribeAnswer take substrings by these
    // sizes without passing the end.
    if (!length || malformed || text.size() < header + *length) {
        return std::nullopt;
    }
    return BlockAnswer{header, *length};
}

std::string DescribeAnswer(std::string_view answer)
{
    const std::optional<BlockAnswer> block = ParseBlock(answer);
    if (!block) {
        return PrintableText(answer);
    }
    const std::string_view data = answer.substr(block->headerBytes, block->dataBytes);
    std::string text = "block of " + std::to_string(block->dataBytes) + " bytes (header " +
                       std::string(answer.substr(0, block->headerBytes)) + ")";
    if (!data.empty()) {
        text += ": " + HexPreview(data);
    }
    // A 200009-byte answer with header #6200000 has 8 header bytes and 200000 data bytes, leaving
    // one byte here; a lone newline is the normal ending and goes unmentioned.
    const std::string_view rest = answer.substr(block->headerBytes + block->dataBytes);
    if (rest != "\n") {
        text += rest.empty() ? ", no line end after it" : ", then " + PrintableText(rest);
    }
    return text;
}

std::string JsonString(std::string_view bytes)
{
    std::string json = "\"";
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (c == '\n') {
            json += "\\n";
        } else if (c == '\r') {
            json += "\\r";
        } else if (c == '\t') {
            json += "\\t";
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            json += escaped;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

std::string Throughput(size_t bytes, double seconds)
{
    char text[96];
    // Also keeps the division below away from a zero time.
    if (seconds <= 0) {
        std::snprintf(text, sizeof text, "%zu bytes at once", bytes);
    } else {
        std::snprintf(text, sizeof text, "%zu bytes in %.3f s, %.2f MB/s", bytes, seconds,
                      double(bytes) / seconds / 1e6);
    }
    return text;
}

std::string Progress(size_t received, size_t expected)
{
    const size_t percent = expected == 0 ? 100 : received * 100 / expected;
    return "  " + std::to_string(received) + " of " + std::to_string(expected) + " bytes (" + std::to_string(percent) +
           "%)";
}

}  // namespace tools
