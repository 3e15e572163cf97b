// What the bridge sends on of a client's bytes: whole lines, their line
// ends made the instrument's terminator, blocks untouched, and an
// unfinished line dropped at a hang-up.
#include "tools/client_lines.h"

#include <gtest/gtest.h>

namespace {

TEST(ClientLines, LineEndsBecomeTheTerminatorOutsideBlocks)
{
    const std::string block = "#15a\rb\nc";  // a definite-length block: its CR and LF are data
    const struct {
        const char* what;
        std::vector<std::string> pieces;  // as the client's reads come
        std::string terminator;
        std::string sent;
    } cases[] = {
        {"picocom's CR", {"*IDN?\r"}, "\n", "*IDN?\n"},
        {"CR LF is one line end", {"*IDN?\r\n"}, "\n", "*IDN?\n"},
        {"CR LF split between reads", {"*IDN?\r", "\n*STB?\n"}, "\n", "*IDN?\n*STB?\n"},
        {"LF as it is", {"*IDN?\n"}, "\n", "*IDN?\n"},
        {"empty lines dropped", {"\r\n\n*IDN?\r\r\n"}, "\n", "*IDN?\n"},
        {"a CR terminator", {"*IDN?\n", "*STB?\r\n"}, "\r", "*IDN?\r*STB?\r"},
        {"a CR LF terminator", {"*IDN?\r"}, "\r\n", "*IDN?\r\n"},
        {"a block's CR and LF", {"DATA " + block + "\r\n"}, "\n", "DATA " + block + "\n"},
        {"a block across reads", {"DATA #15a\r", "b\nc\n"}, "\n", "DATA " + block + "\n"},
        {"a block header across reads", {"DATA #1", "5a\rb\nc\r"}, "\n", "DATA " + block + "\n"},
        {"a quoted # is no block", {"DISP:TEXT '#5'\r"}, "\n", "DISP:TEXT '#5'\n"},
        {"#H is a number", {"VAL #H1F\r"}, "\n", "VAL #H1F\n"},
        {"#0 runs to its LF, CR as data", {"DATA #0a\rb\n"}, "\n", "DATA #0a\rb\n"},
        {"#2 with a CR in its length is no block", {"X #2\r"}, "\n", "X #2\n"},
        {"an empty block", {"DATA #10\r"}, "\n", "DATA #10\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tools::ClientLines lines(c.terminator, true);
        std::string sent;
        for (const std::string& piece : c.pieces) {
            sent += lines.Feed(piece);
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(lines.HeldBytes(), 0u);
    }
}

TEST(ClientLines, RawModeChangesNoByteAndEndsLinesAtTheTerminator)
{
    tools::ClientLines lines("\r\n", false);
    EXPECT_EQ(lines.Feed("*IDN?\r"), "");
    EXPECT_EQ(lines.Feed("\n\n"), "*IDN?\r\n\n") << "the empty line passes too";
    EXPECT_EQ(lines.Feed("DATA #12\n\r\n"), "DATA #12\n\r\n");
}

TEST(ClientLines, AnUnfinishedLineWaitsAndIsDroppedAtAHangUp)
{
    tools::ClientLines lines("\n", true);
    EXPECT_EQ(lines.Feed("*IDN?\r*ID"), "*IDN?\n");
    EXPECT_EQ(lines.HeldBytes(), 3u);
    EXPECT_EQ(lines.DropUnfinished(), 3u);
    EXPECT_EQ(lines.Feed("N?\r"), "N?\n") << "nothing of the dropped line reaches the next one";
    EXPECT_EQ(lines.Feed("DATA #15ab"), "");
    EXPECT_EQ(lines.DropUnfinished(), 10u);
    EXPECT_EQ(lines.Feed("\r\n"), "") << "the block's state went with it";
}

TEST(ClientLines, AVeryLongLineGoesOnAsItComes)
{
    tools::ClientLines lines("\n", true);
    const std::string chunk(tools::ClientLines::kLongestHeldLine, 'x');
    EXPECT_EQ(lines.Feed(chunk), chunk);
    EXPECT_EQ(lines.Feed("\r"), "\n") << "its line end still counts";
}

}  // namespace
