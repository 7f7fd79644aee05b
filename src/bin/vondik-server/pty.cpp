#include "pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "protocol/debug_text.hpp"

extern char** environ;

namespace vondik::server {
namespace {

// "failed to start shell "NAME": REASON", with the OS error as its cause, so
// the one-line log of a failed session says why.
Error start_failure(const std::string& shell, int err) {
    const Error cause = Error::from_os(err);
    return cause.context("failed to start shell " + protocol::debug_quoted(shell) + ": " +
                         std::string(cause.message()));
}

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& kv : env) {
        if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=') {
            return kv.substr(name.size() + 1);
        }
    }
    return {};
}

bool has_env(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& kv : env) {
        if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=') return true;
    }
    return false;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The account's passwd entry, read with the re-entrant call.
struct Account {
    std::string home;
    std::string shell;
};
Account current_account() {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
    return {pw.pw_dir ? pw.pw_dir : "", pw.pw_shell ? pw.pw_shell : ""};
}

}  // namespace

Result<ShellCommand> build_shell_command(const std::string& shell, const std::vector<std::string>& hidden) {
    ShellCommand cmd;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string kv(*e);
        const auto eq = kv.find('=');
        const std::string name = kv.substr(0, eq);
        if (name == "TERM") continue;
        bool secret = false;
        for (const auto& h : hidden) secret = secret || name == h;
        if (!secret) cmd.env.push_back(std::move(kv));
    }
    cmd.env.emplace_back("TERM=xterm-256color");

    const Account account = current_account();
    if (!has_env(cmd.env, "SHELL")) {
        cmd.env.push_back("SHELL=" + (account.shell.empty() ? std::string("/bin/sh") : account.shell));
    }
    cmd.cwd = env_value(cmd.env, "HOME");
    if (cmd.cwd.empty()) cmd.cwd = account.home;
    if (cmd.cwd.empty()) cmd.cwd = "/";

    if (shell.empty()) return start_failure(shell, ENOENT);
    if (shell.find('/') != std::string::npos) {
        cmd.program = shell;
    } else {
        const std::string path = has_env(cmd.env, "PATH") ? env_value(cmd.env, "PATH") : "/usr/local/bin:/usr/bin:/bin";
        std::size_t start = 0;
        for (;;) {
            const auto colon = path.find(':', start);
            std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (dir.empty()) dir = ".";
            const std::string candidate = dir + "/" + shell;
            if (is_executable_file(candidate)) {
                cmd.program = candidate;
                break;
            }
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        if (cmd.program.empty()) {
            return start_failure(shell, ENOENT);
        }
    }
    cmd.argv.push_back(shell);
    return cmd;
}

ShellProcess::~ShellProcess() {
    // Never leave a zombie or a running shell behind, whatever the path.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
}

void ShellProcess::signal(int sig) const noexcept {
    if (!reaped_) ::kill(pid_, sig);
}

bool ShellProcess::try_reap() noexcept {
    if (reaped_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = status;
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
}

namespace {

// posix_spawn, not fork: it does not copy the page tables of a server that
// holds many sessions (a fork would stall every thread of it for
// milliseconds), and it reports a failed exec as its result. In the child,
// in this order: default dispositions for every signal, a new session, the
// `actions` (the standard streams), every other descriptor closed, the
// working directory, an empty signal mask, exec.
Result<pid_t> spawn_with(const ShellCommand& command, posix_spawn_file_actions_t& actions) {
    std::vector<char*> argv;
    for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // A home directory that cannot be entered is no reason to refuse a shell.
    const char* cwd = ::access(command.cwd.c_str(), X_OK) == 0 ? command.cwd.c_str() : "/";

    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    ::posix_spawn_file_actions_addchdir_np(&actions, cwd);
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
    ::posix_spawnattr_destroy(&attr);
    if (err != 0) return start_failure(command.argv[0], err);
    return pid;
}

// Both ends close-on-exec: the child gets its own copies from dup2.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_os(errno).context("failed to create a pipe");
    return std::pair<UniqueFd, UniqueFd>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

Result<PipedProcess> spawn_on_pipes(const ShellCommand& command) {
    auto input = make_pipe();
    if (!input) return std::move(input).error();
    auto output = make_pipe();
    if (!output) return std::move(output).error();
    auto errors = make_pipe();
    if (!errors) return std::move(errors).error();

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input->first.get(), 0);
    ::posix_spawn_file_actions_adddup2(&actions, output->second.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, errors->second.get(), 2);
    auto pid = spawn_with(command, actions);
    ::posix_spawn_file_actions_destroy(&actions);
    if (!pid) return std::move(pid).error();
    // The child has its own ends by now; ours of its side go.
    return PipedProcess{std::move(input->second), std::move(output->first), std::move(errors->first),
                        ShellProcess(*pid)};
}

Result<PtySession> spawn_on_pty(const ShellCommand& command, std::uint16_t cols, std::uint16_t rows) {
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    int master_fd = -1;
    int slave_fd = -1;
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &ws) != 0) {
        return Error::from_os(errno).context("failed to open a pseudo-terminal");
    }
    UniqueFd master(master_fd);
    UniqueFd slave(slave_fd);
    ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);

    char slave_name[64];
    if (::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0) {
        return Error::from_os(errno).context("failed to open a pseudo-terminal");
    }

    // The terminal side opened as descriptors 0-2: opened by a session
    // leader without O_NOCTTY, it becomes the controlling terminal.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, slave_name, O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
    auto pid = spawn_with(command, actions);
    ::posix_spawn_file_actions_destroy(&actions);
    if (!pid) return std::move(pid).error();
    // The child has its own descriptors on the terminal side by now.
    slave.reset();
    return PtySession{std::move(master), ShellProcess(*pid)};
}

Result<void> resize_pty(int master, std::uint16_t cols, std::uint16_t rows) {
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0)
        return Error::from_os(errno).context("failed to resize the pseudo-terminal");
    return {};
}

}  // namespace vondik::server
