// The terminal's pure parts: how answers are shown, what a typed line asks
// for, and the line editor's keys.
#include "tools/answer_view.h"
#include "tools/line_editor.h"
#include "tools/terminal_input.h"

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
        if (c.kind == Kind::Error) {
            EXPECT_NE(input.text.find(c.text), std::string::npos) << input.text;
        } else if (c.kind == Kind::Instrument) {
            EXPECT_EQ(input.text, c.text);
        }
    }
    const tools::TerminalInput save = tools::ParseTerminalLine(".save  out.bin ");
    EXPECT_EQ(save.command, tools::TerminalCommand::Save);
    EXPECT_EQ(save.argument, "out.bin");
    EXPECT_EQ(tools::ParseTerminalLine(".timeout 2500").timeoutMs, 2500u);
    EXPECT_TRUE(tools::IsQuery("MEAS:VOLT?"));
    EXPECT_FALSE(tools::IsQuery("*RST"));
}

// Keys typed into a fresh line, with a history of two lines.
std::string Typed(const std::string& keys, tools::LineEdit::Result* last = nullptr, size_t* cursor = nullptr)
{
    static const std::vector<std::string> history = {"first", "second"};
    tools::LineEdit edit(&history);
    tools::LineEdit::Result result = tools::LineEdit::Result::More;
    for (char key : keys) {
        result = edit.Feed(key);
    }
    if (last != nullptr) {
        *last = result;
    }
    if (cursor != nullptr) {
        *cursor = edit.Cursor();
    }
    return edit.Line();
}

TEST(LineEdit, TheKeysOfAShellLine)
{
    const struct {
        const char* what;
        std::string keys;
        std::string line;
    } cases[] = {
        {"typing", "*IDN?", "*IDN?"},
        {"backspace",
         "*IDX\x7f"
         "N?",
         "*IDN?"},
        {"left and insert", "*ID?\x1b[DN", "*IDN?"},
        {"home and end", "IDN\x1b[H*\x1b[F?", "*IDN?"},
        {"ctrl-a, ctrl-e", "IDN\x01*\x05?", "*IDN?"},
        {"delete", "*IDXN?\x1b[D\x1b[D\x1b[D\x1b[3~", "*IDN?"},
        {"ctrl-k", "*IDN?junk\x1b[D\x1b[D\x1b[D\x1b[D\x0b", "*IDN?"},
        {"ctrl-u", "junk\x15*IDN?", "*IDN?"},
        {"ctrl-w", "*IDN? two words\x17\x17", "*IDN? "},
        {"up recalls the last", "\x1b[A", "second"},
        {"up twice", "\x1b[A\x1b[A", "first"},
        {"up past the oldest stays", "\x1b[A\x1b[A\x1b[A", "first"},
        {"down back to what was typed", "typed\x1b[A\x1b[B", "typed"},
        {"an unknown sequence is not typed", "a\x1b[5~b", "ab"},
        {"ctrl-c clears", "junk\x03", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Typed(c.keys), c.line);
    }
    tools::LineEdit::Result result;
    size_t cursor = 0;
    Typed("*IDN?\r", &result);
    EXPECT_EQ(result, tools::LineEdit::Result::Done);
    Typed("\x04", &result);
    EXPECT_EQ(result, tools::LineEdit::Result::EndOfInput) << "Ctrl-D on an empty line";
    EXPECT_EQ(Typed("ab\x01\x04", &result), "b") << "Ctrl-D on text deletes";
    EXPECT_EQ(result, tools::LineEdit::Result::More);
    Typed("abc\x1b[D\x1b[D", nullptr, &cursor);
    EXPECT_EQ(cursor, 1u);

    const std::vector<std::string> none;
    tools::LineEdit edit(&none);
    for (char key : std::string("abc\x1b[D")) {
        edit.Feed(key);
    }
    EXPECT_EQ(edit.Render("COM3> "), "\rCOM3> abc\x1b[K\x1b[1D");
}

}  // namespace
