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

}  // namespace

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

asio::awaitable<Result<asio::posix::stream_descriptor>> watched(UniqueFd fd, const char* what) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        co_return Error::from_os(errno).context(std::string("failed to make the ") + what + " non-blocking");
    }
    asio::posix::stream_descriptor watched(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    watched.assign(fd.get(), ec);
    if (ec) co_return Error::from(ec).context(std::string("failed to watch the ") + what);
    (void)fd.release();
    co_return std::move(watched);
}

asio::awaitable<PtyRead> read_available(asio::posix::stream_descriptor& from, std::span<std::uint8_t> buffer) {
    for (;;) {
        // Read first and wait only when there is nothing: while output flows
        // this costs one system call per read, not two.
        const ssize_t n = ::read(from.native_handle(), buffer.data(), buffer.size());
        if (n > 0) co_return PtyOutput{{buffer.data(), static_cast<std::size_t>(n)}};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The event loop reports readiness by edges; the read above
            // found nothing, so the next edge is still to come.
            auto [ec] = co_await from.async_wait(asio::posix::descriptor_base::wait_read, as_tuple(use_awaitable));
            if (ec == asio::error::operation_aborted) co_return PtyEof{};
            if (ec) co_return PtyReadError{ec.message()};
            continue;
        }
        // Linux reports EIO once every process on the terminal side has
        // closed it: that is the end of a terminal's output.
        if (n == 0 || errno == EIO) co_return PtyEof{};
        co_return PtyReadError{std::strerror(errno)};
    }
}

asio::awaitable<Result<std::unique_ptr<ShellTerminal>>> ShellTerminal::start(const ShellCommand& command,
                                                                             std::uint16_t cols, std::uint16_t rows) {
    const auto [c, r] = protocol::normalize_size(cols, rows);
    auto pty = spawn_on_pty(command, c, r);
    if (!pty) co_return std::move(pty).error();

    // From here the shell exists: every way out ends it (the caller's
    // end_shell(), or for a failure below the SIGKILL and wait of its
    // destructor). Non-blocking: the session reads and writes it without
    // waiting, and waits on its event loop.
    auto master = co_await watched(std::move(pty->master), "terminal");
    if (!master) co_return std::move(master).error();
    co_return std::unique_ptr<ShellTerminal>(new ShellTerminal(std::move(pty->shell), std::move(*master)));
}

asio::awaitable<PtyRead> ShellTerminal::read_output() { return read_available(master_, buffer_); }

asio::awaitable<void> ShellTerminal::end_shell() { co_await terminate_shell(shell_); }

}  // namespace vondik::server
