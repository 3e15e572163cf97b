#include "tools/line_editor.h"

#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace tools {

namespace {

constexpr char kCtrlA = 0x01, kCtrlB = 0x02, kCtrlC = 0x03, kCtrlD = 0x04, kCtrlE = 0x05, kCtrlF = 0x06;
constexpr char kCtrlH = 0x08, kCtrlK = 0x0B, kCtrlU = 0x15, kCtrlW = 0x17, kEsc = 0x1B, kDel = 0x7F;

bool Printable(char byte)
{
    return static_cast<unsigned char>(byte) >= 0x20 && byte != kDel;
}

}  // namespace

void LineEdit::Recall(size_t index)
{
    if (mRecall == mHistory->size()) {
        mTyped = mLine;
    }
    mRecall = index;
    mLine = index == mHistory->size() ? mTyped : (*mHistory)[index];
    mCursor = mLine.size();
}

LineEdit::Result LineEdit::Escape(char byte)
{
    mEscape += byte;
    // ESC [ ... final byte, or ESC O x.
    if (mEscape.size() < 3 && !(mEscape.size() == 2 && mEscape[1] != '[' && mEscape[1] != 'O')) {
        return Result::More;
    }
    const char last = mEscape.back();
    if (mEscape[1] == '[' && (last >= '0' && last <= '9')) {
        return Result::More;  // a parameter of a longer sequence
    }
    const std::string sequence = mEscape;
    mEscape.clear();
    if (sequence == "\x1b[D" || sequence == "\x1bOD") {
        mCursor -= mCursor > 0 ? 1 : 0;
    } else if (sequence == "\x1b[C" || sequence == "\x1bOC") {
        mCursor += mCursor < mLine.size() ? 1 : 0;
    } else if (sequence == "\x1b[A" || sequence == "\x1bOA") {
        if (mRecall > 0) {
            Recall(mRecall - 1);
        }
    } else if (sequence == "\x1b[B" || sequence == "\x1bOB") {
        if (mRecall < mHistory->size()) {
            Recall(mRecall + 1);
        }
    } else if (sequence == "\x1b[H" || sequence == "\x1bOH" || sequence == "\x1b[1~") {
        mCursor = 0;
    } else if (sequence == "\x1b[F" || sequence == "\x1bOF" || sequence == "\x1b[4~") {
        mCursor = mLine.size();
    } else if (sequence == "\x1b[3~" && mCursor < mLine.size()) {
        mLine.erase(mCursor, 1);
    }
    return Result::More;  // any other sequence is ignored, not typed
}

LineEdit::Result LineEdit::Feed(char byte)
{
    if (!mEscape.empty()) {
        return Escape(byte);
    }
    switch (byte) {
    case '\r':
    case '\n': return Result::Done;
    case kEsc: mEscape = std::string(1, byte); return Result::More;
    case kCtrlD:
        if (mLine.empty()) {
            return Result::EndOfInput;
        }
        if (mCursor < mLine.size()) {
            mLine.erase(mCursor, 1);
        }
        return Result::More;
    case kCtrlC:
        mLine.clear();
        mCursor = 0;
        mRecall = mHistory->size();
        return Result::Interrupted;
    case kDel:
    case kCtrlH:
        if (mCursor > 0) {
            mLine.erase(--mCursor, 1);
        }
        return Result::More;
    case kCtrlA: mCursor = 0; return Result::More;
    case kCtrlE: mCursor = mLine.size(); return Result::More;
    case kCtrlB: mCursor -= mCursor > 0 ? 1 : 0; return Result::More;
    case kCtrlF: mCursor += mCursor < mLine.size() ? 1 : 0; return Result::More;
    case kCtrlK: mLine.erase(mCursor); return Result::More;
    case kCtrlU:
        mLine.erase(0, mCursor);
        mCursor = 0;
        return Result::More;
    case kCtrlW: {
        size_t start = mCursor;
        while (start > 0 && mLine[start - 1] == ' ') {
            start--;
        }
        while (start > 0 && mLine[start - 1] != ' ') {
            start--;
        }
        mLine.erase(start, mCursor - start);
        mCursor = start;
        return Result::More;
    }
    default:
        if (Printable(byte)) {
            mLine.insert(mCursor++, 1, byte);
        }
        return Result::More;
    }
}

std::string LineEdit::Render(const std::string& prompt) const
{
    std::string out = "\r" + prompt + mLine + "\x1b[K";
    if (mCursor < mLine.size()) {
        out += "\x1b[" + std::to_string(mLine.size() - mCursor) + "D";
    }
    return out;
}

bool ReadLine(const std::string& prompt, std::vector<std::string>* history, std::string* line)
{
    termios saved{};
    const bool raw = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (raw) {
        termios edited = saved;
        edited.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        edited.c_iflag &= ~(IXON | ICRNL);
        edited.c_cc[VMIN] = 1;
        edited.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &edited);
    }
    LineEdit edit(history);
    std::fputs(edit.Render(prompt).c_str(), stdout);
    std::fflush(stdout);
    LineEdit::Result result = LineEdit::Result::More;
    while (result != LineEdit::Result::Done && result != LineEdit::Result::EndOfInput) {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) != 1) {
            result = LineEdit::Result::EndOfInput;
            break;
        }
        result = edit.Feed(byte);
        if (result == LineEdit::Result::Interrupted) {
            std::fputs("^C\n", stdout);
        }
        std::fputs(edit.Render(prompt).c_str(), stdout);
        std::fflush(stdout);
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
    if (raw) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    if (result == LineEdit::Result::EndOfInput) {
        return false;
    }
    *line = edit.Line();
    if (!line->empty() && (history->empty() || history->back() != *line)) {
        history->push_back(*line);
    }
    return true;
}

}  // namespace tools
