#include "terminal.hpp"

#include <fcntl.h>
#include <signal.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "protocol/control.hpp"
#include "pty.hpp"
#include "pty_threads.hpp"

// GCC 12 inlines Asio's coroutine frame allocation (aligned_alloc behind the
// frame's own operator new) into run_terminal and then takes the frame's
// matching operator delete for a mismatch: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::server {
namespace {

using asio::as_tuple;
using asio::use_awaitable;

// SIGHUP, up to five checks 50 ms apart, then SIGKILL; then reap. The waits
// run on timers, so no runtime thread sleeps.
asio::awaitable<void> terminate_shell(ShellProcess& shell) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    shell.signal(SIGHUP);
    for (int check = 0; check < 5; ++check) {
        if (shell.try_reap()) co_return;
        if (check == 4) break;
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(as_tuple(use_awaitable));
    }
    shell.signal(SIGKILL);
    while (!shell.try_reap()) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(as_tuple(use_awaitable));
    }
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<ShellTerminal>>> ShellTerminal::start(const std::string& shell,
                                                                             std::uint16_t cols, std::uint16_t rows,
                                                                             std::size_t events) {
    const auto [c, r] = protocol::normalize_size(cols, rows);
    std::vector<std::string> hidden(std::begin(kSecretEnvVars), std::end(kSecretEnvVars));
    auto command = build_shell_command(shell, hidden);
    if (!command) co_return std::move(command).error();
    auto pty = spawn_on_pty(*command, c, r);
    if (!pty) co_return std::move(pty).error();

    // From here the shell exists: every way out ends it (the caller's
    // end_shell(), or the destructor's SIGKILL for a failure below).
    auto fds = PtyDescriptors::open(std::move(pty->master));
    auto queue = std::make_shared<PtyEvents>(co_await asio::this_coro::executor, events);
    auto input = std::make_shared<InputQueue>(co_await asio::this_coro::executor);
    if (!fds) {
        pty->shell.signal(SIGKILL);
        co_return std::move(fds).error();
    }
    const int master = (*fds)->master();
    std::unique_ptr<ShellTerminal> terminal(
        new ShellTerminal(std::move(pty->shell), std::move(*fds), std::move(queue), std::move(input)));
    // Both threads poll the one descriptor they share, so it is made
    // non-blocking for both, and for the keystrokes the session task writes
    // itself when the writer thread is idle.
    const int flags = ::fcntl(master, F_GETFL);
    if (flags >= 0 && ::fcntl(master, F_SETFL, flags | O_NONBLOCK) == 0) terminal->input_->write_directly_to(master);
    auto started = start_reader(terminal->fds_, terminal->events_);
    if (started) started = start_writer(terminal->fds_, terminal->input_);
    if (!started) {
        co_await terminal->end_shell();
        co_return std::move(started).error();
    }
    co_return terminal;
}

asio::awaitable<void> ShellTerminal::end_shell() {
    input_->close();
    co_await terminate_shell(shell_);
}

void ShellTerminal::stop_threads() noexcept {
    events_->close();
    fds_->stop();
}

}  // namespace vondik::server
