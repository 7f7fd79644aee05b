#pragma once
// The processes a session starts (the shell or a command, on a
// pseudo-terminal or on three pipes), behind small owning types.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"
#include "sys/unique_fd.hpp"

namespace vondik::server {

using sys::UniqueFd;

// What the shell is started with, all resolved before the child exists: the
// child of a multi-threaded process may do nothing but start the program.
struct ShellCommand {
    std::string program;            // the path that is executed
    std::vector<std::string> argv;  // argv[0] is the configured text
    std::vector<std::string> env;   // NAME=value
    std::string cwd;
};

// Builds the command for the configured `shell` text: one program name,
// never split at spaces; a name without a slash is looked up in PATH of the
// environment. The environment is this process's own, less `hidden`, with
// TERM=xterm-256color and SHELL from the user database when absent. The
// working directory is HOME, else the account's home, else "/".
[[nodiscard]] Result<ShellCommand> build_shell_command(const std::string& shell,
                                                       const std::vector<std::string>& hidden);

// A started process that is the leader of its own session.
class ShellProcess {
public:
    explicit ShellProcess(pid_t pid) noexcept : pid_(pid) {}
    ShellProcess(ShellProcess&& o) noexcept : pid_(o.pid_), reaped_(o.reaped_) { o.reaped_ = true; }
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;
    ShellProcess& operator=(ShellProcess&&) = delete;
    ~ShellProcess();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    void signal(int sig) const noexcept;
    // Reaps the process if it has ended; true once it has been reaped.
    bool try_reap() noexcept;
    // How it ended, as waitpid() reported it; only once reaped by
    // try_reap() (nullopt when it was reaped elsewhere).
    [[nodiscard]] std::optional<int> wait_status() const noexcept { return status_; }

private:
    pid_t pid_;
    bool reaped_ = false;
    std::optional<int> status_;
};

// The controlling side of a pseudo-terminal pair, and the shell on the other.
struct PtySession {
    UniqueFd master;
    ShellProcess shell;
};

// Opens a pair of the given size, starts `command` on its terminal side as
// the leader of a new session (controlling terminal and standard streams,
// default signal dispositions, empty signal mask, no other descriptors) and
// closes the server's handle on the terminal side. An exec failure (program
// missing, not executable, a directory) is reported here; no child remains.
[[nodiscard]] Result<PtySession> spawn_on_pty(const ShellCommand& command, std::uint16_t cols, std::uint16_t rows);

// A command on three pipes: what the server writes to its standard input,
// and reads from its standard output and standard error.
struct PipedProcess {
    UniqueFd input;
    UniqueFd output;
    UniqueFd errors;
    ShellProcess process;
};

// Starts `command` as the leader of a new session without a terminal, its
// standard streams on three pipes (the server's ends close-on-exec), with
// the same dispositions, mask and descriptors as spawn_on_pty.
[[nodiscard]] Result<PipedProcess> spawn_on_pipes(const ShellCommand& command);

// Sets the window size of the controlling side.
[[nodiscard]] Result<void> resize_pty(int master, std::uint16_t cols, std::uint16_t rows);

}  // namespace vondik::server
