// The interactive terminal's line editor, Debian's libedit: a shell's keys
// (emacs), history with Up and Down and Ctrl-R's search, Tab completing the
// terminal's dot commands, and the history kept across runs in
// $XDG_STATE_HOME/zorvport/history (~/.local/state/zorvport/history without
// it). Ctrl-C at the prompt drops the line; Ctrl-D on an empty one ends input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct editline;
struct history;

namespace tools {

// What Tab adds to typed (the start of a dot command): the rest of the only
// name it starts, or what all those names share; candidates gets every name
// it starts when there are several.
std::string CompleteCommand(const std::vector<std::string>& names, std::string_view typed,
                            std::vector<std::string>* candidates);

// The history file's path; empty when neither XDG_STATE_HOME nor HOME is set.
std::string HistoryPath();

class LineEditor {
public:
    // names: what Tab completes.
    explicit LineEditor(std::vector<std::string> names);
    ~LineEditor();
    LineEditor(const LineEditor&) = delete;
    LineEditor& operator=(const LineEditor&) = delete;

    enum class Result { Line, Interrupted, End };
    // One line without its line end, added to the history (and its file)
    // unless empty or a repeat.
    Result Read(const std::string& prompt, std::string* line);

private:
    static unsigned char OnTab(editline* editor, int key);
    static unsigned char OnInterrupt(editline* editor, int key);
    static char* Prompt(editline* editor);
    static LineEditor* Self(editline* editor);

    editline* mEditor = nullptr;
    history* mHistory = nullptr;
    std::vector<std::string> mNames;
    std::string mPrompt;
    std::string mHistoryPath;
    bool mInterrupted = false;
};

}  // namespace tools
