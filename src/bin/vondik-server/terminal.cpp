#include "terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/control.hpp"
#include "pty.hpp"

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
                                                                             std::uint16_t cols, std::uint16_t rows) {
    const auto [c, r] = protocol::normalize_size(cols, rows);
    std::vector<std::string> hidden(std::begin(kSecretEnvVars), std::end(kSecretEnvVars));
    auto command = build_shell_command(shell, hidden);
    if (!command) co_return std::move(command).error();
    auto pty = spawn_on_pty(*command, c, r);
    if (!pty) co_return std::move(pty).error();

    // From here the shell exists: every way out ends it (the caller's
    // end_shell(), or for a failure below the SIGKILL and wait of its
    // destructor). Non-blocking: the session reads and writes it without
    // waiting, and waits on its event loop.
    const int flags = ::fcntl(pty->master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pty->master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        co_return Error::from_os(errno).context("failed to make the terminal non-blocking");
    }
    asio::posix::stream_descriptor master(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    master.assign(pty->master.get(), ec);
    if (ec) co_return Error::from(ec).context("failed to watch the terminal");
    (void)pty->master.release();
    co_return std::unique_ptr<ShellTerminal>(new ShellTerminal(std::move(pty->shell), std::move(master)));
}

asio::awaitable<PtyRead> ShellTerminal::read_output() {
    for (;;) {
        // Read first and wait only when there is nothing: while output flows
        // this costs one system call per read, not two.
        const ssize_t n = ::read(master(), buffer_.data(), buffer_.size());
        if (n > 0) co_return PtyOutput{{buffer_.data(), static_cast<std::size_t>(n)}};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The event loop reports readiness by edges; the read above
            // found nothing, so the next edge is still to come.
            auto [ec] = co_await master_.async_wait(asio::posix::descriptor_base::wait_read, as_tuple(use_awaitable));
            if (ec == asio::error::operation_aborted) co_return PtyEof{};
            if (ec) co_return PtyReadError{ec.message()};
            continue;
        }
        // Linux reports EIO once every process on the terminal side has
        // closed it: that is the end of the output.
        if (n == 0 || errno == EIO) co_return PtyEof{};
        co_return PtyReadError{std::strerror(errno)};
    }
}

asio::awaitable<void> ShellTerminal::end_shell() { co_await terminate_shell(shell_); }

}  // namespace vondik::server
