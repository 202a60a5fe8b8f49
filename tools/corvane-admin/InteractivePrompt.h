#pragma once

#include <memory>
#include <optional>
#include <string>

namespace CorvaneAdmin {

// Reads the command lines of an interactive session. On a terminal it is a
// line editor (editline: emacs keys, history with the arrow keys, history
// kept in `historyFile` across sessions); otherwise it reads plain lines
// from standard input, so a session can also be scripted through a pipe.
// Used by the main thread only.
class InteractivePrompt {
public:
    // `historyFile` empty: no history is loaded or saved.
    InteractivePrompt(const char* program, std::string historyFile);
    ~InteractivePrompt();  // saves the history
    InteractivePrompt(const InteractivePrompt&) = delete;
    InteractivePrompt& operator=(const InteractivePrompt&) = delete;

    // Blocks until a line is read; nullopt at end of input (Ctrl-D).
    std::optional<std::string> readLine();

    // Adds a line that was run to the history.
    void remember(const std::string& line);

    bool isTerminal() const { return editor_ != nullptr; }

private:
    struct Editor;
    std::unique_ptr<Editor> editor_;
    std::string historyFile_;
};

}  // namespace CorvaneAdmin
