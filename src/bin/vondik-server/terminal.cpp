#include "terminal.hpp"

#include <fcntl.h>
#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "logging.hpp"
#include "net/keep_alive.hpp"
#include "net/receive.hpp"
#include "net/send_packet.hpp"
#include "net/ws_io.hpp"
#include "pty.hpp"
#include "pty_threads.hpp"

// GCC 12 inlines Asio's coroutine frame allocation (aligned_alloc behind the
// frame's own operator new) into run_terminal and then takes the frame's
// matching operator delete for a mismatch: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::server {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;

// Sends the last control message of a session. Encoding or encryption
// failures end the session with an error; a failed send is ignored.
asio::awaitable<Result<void>> send_final(WsStream& ws, crypto::TransportState& transport,
                                         const protocol::ServerControl& message) {
    auto encrypted = net::encrypt_control(transport, message);
    if (!encrypted) co_return std::move(encrypted).error();
    (void)co_await net::send_binary(ws, *encrypted);
    co_return Result<void>{};
}

// Terminal output to the client: the only writer of the stream.
asio::awaitable<Result<void>> pty_to_ws(WsStream& ws, crypto::TransportState& transport, PtyEvents& events) {
    // Final messages are built as named values before the co_await: GCC 12
    // destroys temporaries of a co_await full-expression twice.
    const protocol::ServerControl exited = protocol::Exit{"terminal exited"};
    for (;;) {
        auto event = co_await events.pop();
        if (!event) {
            // The queue closed under us: the output has ended.
            co_return co_await send_final(ws, transport, exited);
        }
        if (auto* out = std::get_if<PtyOutput>(&*event)) {
            if (auto sent = co_await net::send_data(ws, transport, out->bytes); !sent) co_return sent;
            continue;
        }
        if (auto* err = std::get_if<PtyReadError>(&*event)) {
            const protocol::ServerControl failed = protocol::Error{err->message};
            co_return co_await send_final(ws, transport, failed);
        }
        co_return co_await send_final(ws, transport, exited);
    }
}

// Client messages to the terminal: the only reader of the stream.
asio::awaitable<Result<void>> ws_to_pty(WsStream& ws, crypto::TransportState& transport, InputQueue& input,
                                        int master) {
    beast::flat_buffer buffer;
    for (;;) {
        auto packet = co_await net::read_transport_packet(ws, transport, buffer);
        if (!packet) co_return std::move(packet).error();
        if (!*packet) co_return Result<void>{};  // a close frame or the end of the stream
        const ByteView bytes = (*packet)->body();
        if ((*packet)->kind == protocol::PacketKind::Data) {
            // Over the bound, no more is read from the connection until the
            // writer has drained the queue.
            if (!input.push(bytes) || !co_await input.wait_for_room()) {
                co_return Result<void>{};  // the terminal takes no more input
            }
            continue;
        }
        // A control packet may be a second Login, password and all.
        const SecretBytes plain(std::move((*packet)->plain));
        auto control = protocol::parse_client_control(text_of(plain.view().subspan(1)));
        if (!control) {
            log::event(log::Level::Error, "invalid encrypted control message", {{"error", control.error().message()}});
            continue;
        }
        if (auto* resize = std::get_if<protocol::Resize>(&*control)) {
            const auto [cols, rows] = protocol::normalize_size(resize->cols, resize->rows);
            if (auto r = resize_pty(master, cols, rows); !r) co_return r;
            continue;
        }
        log::event(log::Level::Warn, "ignored duplicate login control message");
    }
}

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

asio::awaitable<Result<void>> run_terminal(WsStream ws, crypto::TransportState transport, std::string shell,
                                           std::uint16_t cols, std::uint16_t rows,
                                           std::chrono::milliseconds keepalive) {
    auto terminal = co_await ShellTerminal::start(shell, cols, rows);
    if (!terminal) co_return std::move(terminal).error();
    auto& term = **terminal;

    // Two whole loops and the keep-alive raced once: the first to finish
    // ends the relay.
    auto ended = co_await (ws_to_pty(ws, transport, term.input(), term.master()) ||
                           pty_to_ws(ws, transport, term.events()) || net::keep_alive(ws, keepalive));
    Result<void> result = std::visit([](auto& v) { return std::move(v); }, ended);

    co_await term.end_shell();
    // Drop the connection without a close frame.
    net::close_now(beast::get_lowest_layer(ws));
    term.stop_threads();
    co_return result;
}

}  // namespace vondik::server
