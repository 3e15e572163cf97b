// How the terminal shows an instrument's answers to a person: text as one
// printable line, an IEEE 488.2 definite-length block as its size and a hex
// preview, the time and throughput of large answers, and a progress line
// while one arrives. Pure logic.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tools {

inline constexpr size_t kLargeAnswerBytes = 64 * 1024;  // answers from this size on get time and throughput
inline constexpr size_t kHexPreviewBytes = 16;

// Control bytes escaped (\n, \r, \t, \xNN), cut after maxBytes with the size.
std::string PrintableText(std::string_view text, size_t maxBytes = 400);

// "00 01 02 ff" of the first maxBytes bytes, "..." after when there are more.
std::string HexPreview(std::string_view bytes, size_t maxBytes = kHexPreviewBytes);

// A definite-length block ("#" digit count, length, data, line end): its
// header and data sizes; nullopt when text is not a complete one.
struct BlockAnswer {
    size_t headerBytes = 0;
    size_t dataBytes = 0;
};
std::optional<BlockAnswer> ParseBlock(std::string_view text);

// "block of 200000 bytes (header #6200000): 00 01 02 ..." for a block;
// the printable line otherwise.
std::string DescribeAnswer(std::string_view answer);

// A JSON string of bytes: quoted, with \" \\ \n \r \t and \u00XX for the
// other control bytes and for every byte from 0x7F on (read as Latin-1, so
// that any answer gives valid JSON).
std::string JsonString(std::string_view bytes);

// "200009 bytes in 0.035 s, 5.71 MB/s".
std::string Throughput(size_t bytes, double seconds);

// "  131072 of 200009 bytes (65%)" while a block of known size arrives.
std::string Progress(size_t received, size_t expected);

}  // namespace tools
