#pragma once
// The real client in a real terminal (tmux), started from a shell that
// records its exit status and the terminal's settings before and after it.

#include <chrono>
#include <string>

#include "support/tmux.hpp"

namespace vondik::test {

class ClientInTerminal {
public:
    ClientInTerminal(int cols = 100, int rows = 30);
    ~ClientInTerminal();
    ClientInTerminal(const ClientInTerminal&) = delete;
    ClientInTerminal& operator=(const ClientInTerminal&) = delete;

    // Starts the client with the password "secret" and `args` (shell words,
    // redirections included), with no VONDIK_ variable of the test's own;
    // `before` is shell text put in front of the client's command (a pipe
    // into it, "cat FILE | ", say).
    void start(const std::string& args, const std::string& before = "") {
        start_as_typed("--password secret " + args, before);
    }
    // The same with `args` alone: no password of the fixture's.
    void start_as_typed(const std::string& args, const std::string& before = "");
    // Shell text that takes the settings after the client, for a test that
    // types the line after the client itself (the shell drops the rest of
    // the client's line when SIGINT kills it).
    [[nodiscard]] std::string take_settings_after() const;
    // Runs a command in the remote shell and waits for its marker.
    bool remote(const std::string& command, const std::string& marker,
                std::chrono::milliseconds limit = std::chrono::seconds(15));
    void type(const std::string& text, bool enter = true) { tmux_.type(text, enter); }
    void keys(const std::string& names) { tmux_.keys(names); }
    // Pastes the file's bytes as they are, as a terminal delivers a paste.
    void paste(const std::string& path) { tmux_.paste(path); }
    void resize(int cols, int rows) { tmux_.resize(cols, rows); }
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return tmux_.wait_for(text, limit);
    }
    [[nodiscard]] std::string screen() const { return tmux_.screen(); }
    // A scratch directory of the test's own.
    [[nodiscard]] const std::string& dir() const { return dir_; }
    // After the client has ended: its status is on the screen, and the
    // settings after it have been taken.
    bool finished(std::chrono::milliseconds limit = std::chrono::seconds(15)) { return tmux_.wait_for("DONE", limit); }
    [[nodiscard]] bool exited_with(int status) const;
    // Every setting as before, the first line (speed and window size, which
    // a test may change) aside; and the shell's own descriptor on the
    // terminal as it was (a terminal left non-blocking breaks the programs
    // run after the client).
    [[nodiscard]] bool terminal_restored() const;

private:
    Tmux tmux_;
    std::string dir_;
};

}  // namespace vondik::test
