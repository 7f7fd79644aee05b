#pragma once
// A real terminal for the client: a detached tmux session on its own
// server socket, typed into and read back like a person would.

#include <chrono>
#include <string>

namespace vondik::test {

class Tmux {
public:
    // Starts `sh` in a window of the given size; the status line is off.
    Tmux(int cols = 100, int rows = 30);
    ~Tmux();
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // Types `text` literally, then Enter when `enter`.
    void type(const std::string& text, bool enter = true);
    // Sends tmux key names ("C-c", "BSpace", "Enter", ...).
    void keys(const std::string& names);
    // The file's bytes into the pane as one paste, line feeds kept.
    void paste(const std::string& path);
    void resize(int cols, int rows);
    // The visible screen, lines joined by '\n'.
    [[nodiscard]] std::string screen() const;
    // Waits until the screen shows `text`; false after `limit`.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    std::string socket_;
};

}  // namespace vondik::test
