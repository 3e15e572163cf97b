// The terminal's pure parts: how answers are shown, what a typed line asks
// for, and the line editor's keys.
#include "tools/answer_view.h"
#include "tools/line_editor.h"

#include "tools/terminal_input.h"
#include <cstdlib>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(AnswerView, TextAndBlocksAsAPersonReadsThem)
{
    const struct {
        std::string answer;
        std::string shown;
    } cases[] = {
        {"0,\"No error\"\n", "0,\"No error\"\\n"},
        {"a\tb\r\n", "a\\tb\\r\\n"},
        {std::string("\x01\xff", 2), "\\x01\\xFF"},
        {"#15hello\n", "block of 5 bytes (header #15): 68 65 6c 6c 6f"},
        {"#10\n", "block of 0 bytes (header #10)"},
        {"#15hello", "block of 5 bytes (header #15): 68 65 6c 6c 6f, no line end after it"},
        {"#15hello;rest\n", "block of 5 bytes (header #15): 68 65 6c 6c 6f, then ;rest\\n"},
        {"#3abc\n", "#3abc\\n"},  // too few length digits: not a block
        {"#15hel", "#15hel"},     // incomplete
        {"#x\n", "#x\\n"},
        {"#220" + std::string(20, 'A') + "\n",
         "block of 20 bytes (header #220): 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(tools::DescribeAnswer(c.answer), c.shown);
    }
    EXPECT_EQ(tools::PrintableText(std::string(10, 'x'), 4), "xxxx... (10 bytes)");
    EXPECT_EQ(tools::Throughput(2000000, 0.5), "2000000 bytes in 0.500 s, 4.00 MB/s");
    EXPECT_EQ(tools::Throughput(10, 0), "10 bytes at once");
    EXPECT_EQ(tools::Progress(65536, 200009), "  65536 of 200009 bytes (32%)");
}

TEST(TerminalInput, LinesForTheInstrumentAndTheTerminalsOwnCommands)
{
    using Kind = tools::TerminalInput::Kind;
    const struct {
        const char* line;
        Kind kind;
        std::string text;  // the instrument's text, or a part of the error
    } cases[] = {
        {"*IDN?\n", Kind::Instrument, "*IDN?"},
        {"*IDN?\r\n", Kind::Instrument, "*IDN?"},
        {"STATus:OPERation?", Kind::Instrument, "STATus:OPERation?"},
        {"", Kind::Empty, ""},
        {"   \t", Kind::Empty, ""},
        {"# a comment", Kind::Empty, ""},
        {".status", Kind::Command, ""},
        {" .unplug ", Kind::Command, ""},
        {".status now", Kind::Error, ".status takes nothing after it"},
        {".save", Kind::Error, ".save needs FILE"},
        {".timeout 12ms", Kind::Error, ".timeout takes milliseconds from 1 to 3600000, not \"12ms\""},
        {".timeout -1", Kind::Error, "not \"-1\""},
        {".stat", Kind::Error, "unknown command \".stat\" (commands: .help, .quit, .status, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const tools::TerminalInput input = tools::ParseTerminalLine(c.line);
        EXPECT_EQ(input.kind, c.kind);
        // An error needs only to contain the row's text, so a row can leave out the rest of the
        // message. Instrument text must match whole, which proves that the line end was taken off.
        if (c.kind == Kind::Error) {
            EXPECT_NE(input.text.find(c.text), std::string::npos) << input.text;
        } else if (c.kind == Kind::Instrument) {
            EXPECT_EQ(input.text, c.text);
        }
    }
    // Blanks on both sides of the argument are dropped.
    const tools::TerminalInput save = tools::ParseTerminalLine(".save  out.bin ");
    EXPECT_EQ(save.command, tools::TerminalCommand::Save);
    EXPECT_EQ(save.argument, "out.bin");
    EXPECT_EQ(tools::ParseTerminalLine(".timeout 2500").timeoutMs, 2500u);
    EXPECT_TRUE(tools::IsQuery("MEAS:VOLT?"));
    EXPECT_FALSE(tools::IsQuery("*RST"));
}

TEST(LineEditor, TabCompletesTheDotCommands)
{
    const std::vector<std::string> names = tools::TerminalCommandNames();
    const struct {
        const char* typed;
        std::string added;
        std::vector<std::string> candidates;
    } cases[] = {
        {".st", "atus ", {}},
        {".s", "", {".status", ".suspend", ".save"}},
        {".re", "", {".replug", ".resume"}},
        {".u", "nplug ", {}},
        {".x", "", {}},
        {".status", " ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        std::vector<std::string> candidates;
        EXPECT_EQ(tools::CompleteCommand(names, c.typed, &candidates), c.added);
        EXPECT_EQ(candidates, c.candidates);
    }
    std::vector<std::string> candidates;
    EXPECT_EQ(tools::CompleteCommand({".plot", ".plots"}, ".p", &candidates), "lot") << "what the names share";
}

TEST(LineEditor, HistoryGoesWhereTheUserKeepsState)
{
    const struct Kept {
        const char* name;
        std::optional<std::string> value;
    } kept[] = {{"XDG_STATE_HOME", {}}, {"HOME", {}}};
    std::vector<Kept> restore;
    for (const Kept& k : kept) {
        const char* value = std::getenv(k.name);
        restore.push_back({k.name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
    }
    setenv("XDG_STATE_HOME", "/somewhere", 1);
    EXPECT_EQ(tools::HistoryPath(), "/somewhere/zorvport/history");
    setenv("XDG_STATE_HOME", "relative", 1);  // XDG folders are absolute: a relative one is ignored
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(tools::HistoryPath(), "/home/u/.local/state/zorvport/history");
    for (const Kept& k : restore) {
        k.value ? setenv(k.name, k.value->c_str(), 1) : unsetenv(k.name);
    }
}

TEST(AnswerView, JsonStringsHoldAnyAnswer)
{
    EXPECT_EQ(tools::JsonString("0,\"No error\""), "\"0,\\\"No error\\\"\"");
    EXPECT_EQ(tools::JsonString("a\\b\tc\r\n"), "\"a\\\\b\\tc\\r\\n\"");
    EXPECT_EQ(tools::JsonString(std::string("\x01\x7f\xff", 3)), "\"\\u0001\\u007f\\u00ff\"");
}

}  // namespace
