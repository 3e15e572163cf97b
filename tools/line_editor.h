// A small line editor for the interactive terminal: the keys of a shell's
// line (arrows, Home/End, Delete, Backspace, Ctrl-A/E/K/U/W), history with
// Up and Down. LineEdit is the pure part, fed one byte at a time; ReadLine
// puts the terminal in raw mode for one line and puts it back.
#pragma once

#include <string>
#include <vector>

namespace tools {

class LineEdit {
public:
    enum class Result { More, Done, EndOfInput, Interrupted };

    // The line starts empty; history is what Up and Down walk (oldest first).
    explicit LineEdit(const std::vector<std::string>* history) : mHistory(history), mRecall(history->size()) {}

    Result Feed(char byte);
    const std::string& Line() const { return mLine; }
    size_t Cursor() const { return mCursor; }
    // What redraws the line after the prompt: to its start, prompt, text,
    // erase the rest, the cursor back to its place.
    std::string Render(const std::string& prompt) const;

private:
    void Recall(size_t index);
    Result Escape(char byte);

    const std::vector<std::string>* mHistory;
    size_t mRecall;      // the history entry shown; history->size(): the line being typed
    std::string mTyped;  // the line being typed while history is shown
    std::string mLine;
    size_t mCursor = 0;
    std::string mEscape;  // an escape sequence being read
};

// Reads one line from the terminal on standard input with prompt; false at
// the end of input (Ctrl-D on an empty line). Ctrl-C clears the line.
// Adds the line to history when it is not empty or a repeat.
bool ReadLine(const std::string& prompt, std::vector<std::string>* history, std::string* line);

}  // namespace tools
