#include "pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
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

Error os_error(int err) { return Error::from(std::error_code(err, std::system_category())); }

// "failed to start shell "NAME": REASON", with the OS error as its cause, so
// the one-line log of a failed session says why.
Error start_failure(const std::string& shell, int err) {
    const Error cause = os_error(err);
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

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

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
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void ShellProcess::signal(int sig) const noexcept {
    if (!reaped_) ::kill(pid_, sig);
}

bool ShellProcess::try_reap() noexcept {
    if (reaped_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
}

Result<PtySession> spawn_on_pty(const ShellCommand& command, std::uint16_t cols, std::uint16_t rows) {
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    int master_fd = -1;
    int slave_fd = -1;
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &ws) != 0) {
        return os_error(errno).context("failed to open a pseudo-terminal");
    }
    UniqueFd master(master_fd);
    UniqueFd slave(slave_fd);
    ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);

    // Everything the child needs, as plain pointers, built before fork.
    std::vector<char*> argv;
    for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec
    // closes it (close-on-exec) and the parent reads end of file.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return os_error(errno).context("failed to start shell");
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);

    const pid_t pid = ::fork();
    if (pid < 0) return os_error(errno).context("failed to start shell");
    if (pid == 0) {
        // Child: async-signal-safe calls only.
        ::setsid();
        ::ioctl(slave.get(), TIOCSCTTY, 0);
        ::dup2(slave.get(), 0);
        ::dup2(slave.get(), 1);
        ::dup2(slave.get(), 2);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Close every inherited descriptor but 0-2 and the report pipe (which
        // closes itself on exec).
        // main() keeps 0-2 open, so the pipe is above them.
        const int keep = report_write.get();
        if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
        if (::chdir(command.cwd.c_str()) != 0) ::chdir("/");
        ::execve(command.program.c_str(), argv.data(), envp.data());
        const int err = errno;
        ssize_t ignored = ::write(keep, &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }

    // Parent.
    report_write.reset();
    slave.reset();
    ShellProcess shell(pid);
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        return start_failure(command.argv[0], child_errno);
    }
    return PtySession{std::move(master), std::move(shell)};
}

Result<void> resize_pty(int master, std::uint16_t cols, std::uint16_t rows) {
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return os_error(errno).context("failed to resize the pseudo-terminal");
    return {};
}

}  // namespace vondik::server
