#include "tools/line_editor.h"

#include "tools/interrupt.h"

#include <cstdio>
#include <cstdlib>
#include <histedit.h>
#include <sys/stat.h>

namespace tools {

namespace {

constexpr int kHistoryEntries = 1000;
constexpr mode_t kPrivateDirectory = 0700;

// mkdir -p, each new folder private.
void MakeDirectories(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), kPrivateDirectory);
    }
    mkdir(path.c_str(), kPrivateDirectory);
}

}  // namespace

std::string CompleteCommand(const std::vector<std::string>& names, std::string_view typed,
                            std::vector<std::string>* candidates)
{
    candidates->clear();
    for (const std::string& name : names) {
        if (name.compare(0, typed.size(), typed) == 0) {
            candidates->push_back(name);
        }
    }
    if (candidates->empty()) {
        return "";
    }
    std::string shared = candidates->front();
    for (const std::string& name : *candidates) {
        size_t same = 0;
        while (same < shared.size() && same < name.size() && shared[same] == name[same]) {
            same++;
        }
        shared.resize(same);
    }
    if (candidates->size() == 1) {
        candidates->clear();
        return shared.substr(typed.size()) + " ";
    }
    return shared.substr(typed.size());
}

std::string HistoryPath()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/zorvport/history";
    }
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] == '/' ? std::string(home) + "/.local/state/zorvport/history" : "";
}

LineEditor::LineEditor(std::vector<std::string> names) : mNames(std::move(names)), mHistoryPath(HistoryPath())
{
    HistEvent event;
    mHistory = history_init();
    history(mHistory, &event, H_SETSIZE, kHistoryEntries);
    history(mHistory, &event, H_SETUNIQUE, 1);
    if (!mHistoryPath.empty()) {
        history(mHistory, &event, H_LOAD, mHistoryPath.c_str());
    }
    mEditor = el_init("zorvport", stdin, stdout, stderr);
    el_set(mEditor, EL_CLIENTDATA, this);
    el_set(mEditor, EL_EDITOR, "emacs");
    el_set(mEditor, EL_PROMPT, Prompt);
    el_set(mEditor, EL_HIST, history, mHistory);
    // ^C while editing is a key, so that it drops the line rather than
    // interrupting the program.
    el_set(mEditor, EL_SETTY, "-d", "-isig", nullptr);
    el_set(mEditor, EL_ADDFN, "zorvport-interrupt", "drop the line", OnInterrupt);
    el_set(mEditor, EL_BIND, "^C", "zorvport-interrupt", nullptr);
    el_set(mEditor, EL_ADDFN, "zorvport-complete", "complete a dot command", OnTab);
    el_set(mEditor, EL_BIND, "^I", "zorvport-complete", nullptr);
    el_set(mEditor, EL_BIND, "^R", "em-inc-search-prev", nullptr);
    el_source(mEditor, nullptr);  // the user's ~/.editrc, as other libedit programs read it
}

LineEditor::~LineEditor()
{
    el_end(mEditor);
    history_end(mHistory);
}

LineEditor* LineEditor::Self(editline* editor)
{
    void* self = nullptr;
    el_get(editor, EL_CLIENTDATA, &self);
    return static_cast<LineEditor*>(self);
}

char* LineEditor::Prompt(editline* editor)
{
    return Self(editor)->mPrompt.data();
}

unsigned char LineEditor::OnInterrupt(editline* editor, int)
{
    Self(editor)->mInterrupted = true;
    NoteInterrupt();
    std::fputs("^C\n", stdout);
    return CC_NEWLINE;
}

unsigned char LineEditor::OnTab(editline* editor, int)
{
    LineEditor* self = Self(editor);
    const LineInfo* info = el_line(editor);
    std::string_view typed(info->buffer, size_t(info->cursor - info->buffer));
    while (!typed.empty() && (typed.front() == ' ' || typed.front() == '\t')) {
        typed.remove_prefix(1);
    }
    if (typed.empty() || typed.front() != '.' || typed.find(' ') != std::string_view::npos) {
        return CC_ERROR;
    }
    std::vector<std::string> candidates;
    const std::string more = CompleteCommand(self->mNames, typed, &candidates);
    if (!more.empty()) {
        el_insertstr(editor, more.c_str());
        return CC_REFRESH;
    }
    if (candidates.empty()) {
        return CC_ERROR;
    }
    std::fputs("\n", stdout);
    for (const std::string& name : candidates) {
        std::printf("%s  ", name.c_str());
    }
    std::fputs("\n", stdout);
    return CC_REDISPLAY;
}

LineEditor::Result LineEditor::Read(const std::string& prompt, std::string* line)
{
    mPrompt = prompt;
    mInterrupted = false;
    int count = 0;
    const char* text = el_gets(mEditor, &count);
    if (mInterrupted) {
        return Result::Interrupted;
    }
    if (text == nullptr || count <= 0) {
        return Result::End;
    }
    *line = text;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r' || line->back() == ' ')) {
        line->pop_back();
    }
    if (!line->empty()) {
        HistEvent event;
        history(mHistory, &event, H_ENTER, line->c_str());
        if (!mHistoryPath.empty()) {
            MakeDirectories(mHistoryPath.substr(0, mHistoryPath.rfind('/')));
            history(mHistory, &event, H_SAVE, mHistoryPath.c_str());
        }
    }
    return Result::Line;
}

}  // namespace tools
