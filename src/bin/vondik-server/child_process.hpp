#pragma once
// The process a session starts (the shell, a command for it, or a
// subsystem's program), on a pseudo-terminal or on three pipes: what it is
// started with, how it is started, and how it is ended and reaped.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "result.hpp"
#include "sys/unique_fd.hpp"

namespace vondik::server {

using sys::UniqueFd;

// The environment variables that never reach the child: every program the
// user runs would otherwise carry the server's secrets.
inline constexpr const char* kSecretEnvVars[] = {"VONDIK_PASSWORD", "VONDIK_E2EE_KEY"};

// What a child is started with, all resolved before it exists: the child of
// a multi-threaded process may do nothing but start the program.
struct ChildCommand {
    std::string program;            // the path that is executed
    std::vector<std::string> argv;  // argv[0] is the configured text
    std::vector<std::string> env;   // NAME=value
    std::string cwd;
};

// Builds the command for a configured program text (the shell, or a
// subsystem's program): one program name, never split at spaces; a name
// without a slash is looked up in PATH of the environment. The environment
// is this process's own, less `hidden`, with TERM=xterm-256color and SHELL
// from the user database when absent. The working directory is HOME, else
// the account's home, else "/".
[[nodiscard]] Result<ChildCommand> build_child_command(const std::string& program,
                                                       const std::vector<std::string>& hidden);

// A started process that is the leader of its own session.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
    ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), reaped_(o.reaped_) { o.reaped_ = true; }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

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

// Starts `command` as the leader of a new session on the terminal side
// named `terminal` (opened as its controlling terminal and standard
// streams), with default signal dispositions, an empty signal mask and no
// other descriptors. An exec failure (program missing, not executable, a
// directory) is reported here; no child remains.
[[nodiscard]] Result<ChildProcess> spawn_on_terminal(const ChildCommand& command, const char* terminal);

// A child on three pipes: what the server writes to its standard input, and
// reads from its standard output and standard error.
struct PipedChild {
    UniqueFd input;
    UniqueFd output;
    UniqueFd errors;
    ChildProcess process;
};

// Starts `command` as the leader of a new session without a terminal, its
// standard streams on three pipes (the server's ends close-on-exec), with
// the same dispositions, mask and descriptors as spawn_on_terminal.
[[nodiscard]] Result<PipedChild> spawn_on_pipes(const ChildCommand& command);

// SIGHUP, up to five checks 50 ms apart, then SIGKILL; then reap. The waits
// run on timers, so no runtime thread sleeps.
boost::asio::awaitable<void> terminate_child(ChildProcess& child);

// Waits until `child` has exited and reaps it: on a pidfd, which the event
// loop reports readable at the exit, else by checks on a timer. Returns
// early when cancelled.
boost::asio::awaitable<void> reaped(ChildProcess& child);

}  // namespace vondik::server
