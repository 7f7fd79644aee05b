#include "child_process.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/debug_text.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

extern char** environ;

namespace vondik::server {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

// "failed to start shell "NAME": REASON", with the OS error as its cause, so
// the one-line log of a failed session says why.
Error start_failure(const std::string& program, int err) {
    const Error cause = Error::from_os(err);
    return cause.context("failed to start shell " + protocol::debug_quoted(program) + ": " +
                         std::string(cause.message()));
}

// The value of `name` in `env` (NAME=value entries); nullopt when it has
// none.
std::optional<std::string_view> env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& kv : env) {
        if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=') {
            return std::string_view(kv).substr(name.size() + 1);
        }
    }
    return std::nullopt;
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

Result<ChildCommand> build_child_command(const std::string& program, const std::vector<std::string>& hidden) {
    ChildCommand cmd;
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
    if (!env_value(cmd.env, "SHELL")) {
        cmd.env.push_back("SHELL=" + (account.shell.empty() ? std::string("/bin/sh") : account.shell));
    }
    cmd.cwd = env_value(cmd.env, "HOME").value_or("");
    if (cmd.cwd.empty()) cmd.cwd = account.home;
    if (cmd.cwd.empty()) cmd.cwd = "/";

    if (program.empty()) return start_failure(program, ENOENT);
    if (program.find('/') != std::string::npos) {
        cmd.program = program;
    } else {
        const std::string path(env_value(cmd.env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
        std::size_t start = 0;
        for (;;) {
            const auto colon = path.find(':', start);
            std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (dir.empty()) dir = ".";
            const std::string candidate = dir + "/" + program;
            if (is_executable_file(candidate)) {
                cmd.program = candidate;
                break;
            }
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        if (cmd.program.empty()) {
            return start_failure(program, ENOENT);
        }
    }
    cmd.argv.push_back(program);
    return cmd;
}

ChildProcess::~ChildProcess() {
    // Never leave a zombie or a running child behind, whatever the path.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
}

void ChildProcess::signal(int sig) const noexcept {
    if (!reaped_) ::kill(pid_, sig);
}

bool ChildProcess::try_reap() noexcept {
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
Result<pid_t> spawn_with(const ChildCommand& command, posix_spawn_file_actions_t& actions) {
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

Result<PipedChild> spawn_on_pipes(const ChildCommand& command) {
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
    return PipedChild{std::move(input->second), std::move(output->first), std::move(errors->first), ChildProcess(*pid)};
}

Result<ChildProcess> spawn_on_terminal(const ChildCommand& command, const char* terminal) {
    // The terminal side opened as descriptors 0-2: opened by a session
    // leader without O_NOCTTY, it becomes the controlling terminal.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, terminal, O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
    auto pid = spawn_with(command, actions);
    ::posix_spawn_file_actions_destroy(&actions);
    if (!pid) return std::move(pid).error();
    return ChildProcess(*pid);
}

asio::awaitable<void> terminate_child(ChildProcess& child) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    child.signal(SIGHUP);
    for (int check = 0; check < 5; ++check) {
        if (child.try_reap()) co_return;
        if (check == 4) break;
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(as_tuple(use_awaitable));
    }
    child.signal(SIGKILL);
    while (!child.try_reap()) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(as_tuple(use_awaitable));
    }
}

asio::awaitable<void> reaped(ChildProcess& child) {
    auto executor = co_await asio::this_coro::executor;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    if (pidfd >= 0) {
        asio::posix::stream_descriptor exit(executor, pidfd);
        while (!child.try_reap()) {
            auto [ec] = co_await exit.async_wait(asio::posix::descriptor_base::wait_read, as_tuple(use_awaitable));
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) break;
        }
    }
    asio::steady_timer timer(executor);
    while (!child.try_reap()) {
        timer.expires_after(std::chrono::milliseconds(10));
        auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace vondik::server
