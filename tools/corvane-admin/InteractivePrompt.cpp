/*
 * Reads command lines through editline on a terminal and through std::getline otherwise. The
 * constructor decides this once: editor_ is set only after both editline handles exist, and while
 * it is null readLine() reads plain lines and the history calls are skipped.
 */
#include "InteractivePrompt.h"

#include <histedit.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace CorvaneAdmin {
namespace {

char* promptText(EditLine*) {
    static char prompt[] = "corvane> ";
    return prompt;
}

constexpr int kHistorySize = 1000;

}  // namespace

struct InteractivePrompt::Editor {
    EditLine* el = nullptr;
    History* history = nullptr;
    HistEvent event{};

    ~Editor() {
        // The editor ends first because EL_HIST gave it a pointer to the history. The null checks
        // cover a setup that stopped halfway.
        if (el != nullptr) el_end(el);
        if (history != nullptr) history_end(history);
    }
};

InteractivePrompt::InteractivePrompt(const char* program, std::string historyFile)
    : historyFile_(std::move(historyFile)) {
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) return;
    auto editor = std::make_unique<Editor>();
    editor->history = history_init();
    editor->el = el_init(program, stdin, stdout, stderr);
    // The local editor still owns the handles, so this return frees whichever one was created.
    if (editor->history == nullptr || editor->el == nullptr) return;  // plain lines then
    history(editor->history, &editor->event, H_SETSIZE, kHistorySize);
    // Entering the same line twice in a row adds one history entry.
    history(editor->history, &editor->event, H_SETUNIQUE, 1);
    if (!historyFile_.empty()) {
        history(editor->history, &editor->event, H_LOAD, historyFile_.c_str());
    }
    el_set(editor->el, EL_EDITOR, "emacs");
    el_set(editor->el, EL_PROMPT, &promptText);
    el_set(editor->el, EL_HIST, history, editor->history);
    editor_ = std::move(editor);
}

InteractivePrompt::~InteractivePrompt() {
    if (editor_ && !historyFile_.empty()) {
        // The destructor body runs before the members are destroyed, so the history still exists
        // here.
        history(editor_->history, &editor_->event, H_SAVE, historyFile_.c_str());
    }
}

std::optional<std::string> InteractivePrompt::readLine() {
    if (!editor_) {
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        return line;
    }
    int count = 0;
    const char* line = el_gets(editor_->el, &count);
    if (line == nullptr || count <= 0) {
        // Ctrl-D leaves the cursor behind the prompt; the line break makes later output start on
        // its own line.
        std::cout << std::endl;
        return std::nullopt;
    }
    // The buffer belongs to editline and is reused by later reads, so the text is copied, then
    // stripped of its line end.
    std::string text(line, static_cast<std::size_t>(count));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

void InteractivePrompt::remember(const std::string& line) {
    if (editor_ && !line.empty()) history(editor_->history, &editor_->event, H_ENTER, line.c_str());
}

}  // namespace CorvaneAdmin
