#pragma once
// Starting the real programs from tests.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vondik::test {

// An environment value that removes the variable.
inline constexpr const char* kUnset = "<unset>";

// A free TCP port on the loopback address (bound, read, released).
int free_port(bool v6 = false);

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program to completion with the given environment additions (kUnset
// removes one) and standard input from /dev/null; kills it after `limit`.
// With `without_terminal` it runs in a new session, so it has no
// controlling terminal (no /dev/tty), as under a service manager.
ProcessResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(20), bool without_terminal = false);

// A vondik-server running in the background; its standard output (the log)
// goes to a file that tests can read.
class ServerProcess {
public:
    // Extra arguments come after --listen and --password; env adds to (or,
    // with kUnset, removes from) the test's environment.
    explicit ServerProcess(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                           bool v6 = false);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] std::string log() const;
    // Waits until the log contains `text`; false after `limit`.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    void kill_now();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string log_path_;
};

// Any program running in the background for the length of a test (a proxy,
// say); killed with its process group on destruction.
class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Polls `pred` every 10 ms until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Counts under /proc/PID: open descriptors, threads, and child processes.
int count_fds(pid_t pid);
int count_threads(pid_t pid);
std::vector<pid_t> children_of(pid_t pid);
bool process_exists(pid_t pid);  // running (a zombie counts as gone)
bool is_listening(int port, bool v6 = false);
// Bytes received and not yet read by the program, over the IPv4
// connections accepted on `port`.
std::size_t unread_on_port(int port);

std::string read_file(const std::string& path);
std::string temp_dir();

}  // namespace vondik::test

#include "process_impl.hpp"
