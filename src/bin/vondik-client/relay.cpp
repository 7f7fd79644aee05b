#include "relay.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "concurrency/wait_forever.hpp"
#include "concurrency/wakeup.hpp"
#include "net/keep_alive.hpp"
#include "net/receive.hpp"
#include "net/send_packet.hpp"
#include "received_count.hpp"
#include "secret.hpp"
#include "sent_log.hpp"
#include "sys/read_now.hpp"

namespace vondik::client {
namespace {

namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;
using clock = std::chrono::steady_clock;
using concurrency::wait_forever;
using namespace std::chrono_literals;

constexpr auto kSizeCheckEvery = 250ms;

// What outlives the connections of one session.
struct SessionState {
    SessionState(bool resumable_session, bool flow_control, bool typed_input, bool runs_command, bool sends_sizes)
            : resumable(resumable_session),
              flow(flow_control),
              typed(typed_input),
              command(runs_command),
              sizes(sends_sizes),
              chunk(runs_command && !sends_sizes ? protocol::kStreamChunk : kInputChunkSize),
              input(kMaxUnconfirmedInput, chunk),
              output(flow_control ? protocol::kFlowAckRule : protocol::kResumeAckRule) {}
    const bool resumable;
    const bool flow;     // the output is confirmed for the server's flow control
    const bool typed;    // the input is a terminal: a user types, and may give up
    const bool command;  // a remote command: its input ends with Eof, not the session
    const bool sizes;    // the window's size is the remote terminal's
    // The most one read of the input takes and one packet carries: keys, or
    // a command's bulk input (larger).
    const std::size_t chunk;
    SentLog input;
    ReceivedCount output;
    [[nodiscard]] bool confirms_output() const noexcept { return resumable || flow; }
    bool input_ended = false;
    // A resumable session's last message from the server (its Exit, or its
    // Error), for the sender to confirm with End.
    std::optional<Result<RelayEnd>> server_ended;
    bool tilde = false;  // the last key read while reconnecting was the first of kGiveUpKeys
};

// What one connection's relay keeps.
struct ConnectionState {
    ConnectionState(const asio::any_io_executor& executor, std::uint64_t confirmed_input)
            : input_sent(confirmed_input), wake(executor) {}
    std::uint64_t input_sent;
    bool eof_sent = false;  // a command's end of input, on this connection
    concurrency::Wakeup wake;  // for the sender: an Ack due, room for input
};

// How a connection's relay ended.
struct Relayed {
    bool lost = false;        // the connection failed: a resumable session reconnects
    Result<RelayEnd> result;  // the session's outcome, or why the connection was lost

    static Relayed ended(Result<RelayEnd> r) { return {false, std::move(r)}; }
    static Relayed broken(Error e) { return {true, std::move(e)}; }
};

asio::awaitable<bool> being_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Server messages to the output: the only reader of the stream.
template <class Ws>
asio::awaitable<Relayed> receive(Ws& ws, crypto::TransportState& transport, SessionState& session,
                                 ConnectionState& connection, int output, int errors) {
    beast::flat_buffer buffer;
    const auto kinds = session.command ? protocol::PacketKinds::WithErrorOutput : protocol::PacketKinds::Base;
    for (;;) {
        auto packet = co_await net::read_transport_packet(ws, transport, buffer, kinds);
        if (!packet) co_return Relayed::broken(std::move(packet).error());
        if (!*packet) {
            // A close frame or a FIN may come from any proxy in between: it
            // ends only a base session (normally).
            if (session.resumable) co_return Relayed::broken(Error::msg("the connection was closed"));
            co_return Relayed::ended(RelayEnd{});
        }
        const ByteView bytes = (*packet)->body();
        if ((*packet)->kind != protocol::PacketKind::Control) {
            const bool error_output = (*packet)->kind == protocol::PacketKind::ErrorOutput;
            if (auto w = write_output(error_output ? errors : output, bytes); !w) {
                co_return Relayed::ended(std::move(w).error());
            }
            // The sender is woken only when it has something new to decide
            // about the Ack, not for every packet.
            if (session.confirms_output() && session.output.received(bytes.size(), clock::now())) {
                connection.wake.notify();
            }
            continue;
        }
        auto control = protocol::parse_server_control(text_of(bytes));
        if (!control) continue;  // ignored
        std::optional<Result<RelayEnd>> last;
        if (auto* exit = std::get_if<protocol::Exit>(&*control)) last.emplace(RelayEnd{exit->message, exit->end});
        if (auto* error = std::get_if<protocol::Error>(&*control)) {
            last.emplace(Error::msg("server error: " + error->message));
        }
        if (last) {
            if (!session.resumable) co_return Relayed::ended(std::move(*last));
            // The session is over once the server hears the client has its
            // last message: the sender says so, and ends the relay.
            session.server_ended = std::move(last);
            connection.wake.notify();
            co_await wait_forever();
            co_return Relayed::broken(Error::msg("cancelled"));
        }
        if (auto* ack = std::get_if<protocol::Ack>(&*control); ack != nullptr && session.resumable) {
            if (!session.input.confirm(ack->received)) {
                co_return Relayed::ended(Error::msg("the server confirmed input it was never sent"));
            }
            connection.wake.notify();
        }
        // A late Auth is ignored.
    }
}

// Keystrokes, sizes and Acks to the server: the only writer of the stream.
// Input goes into the session's log first and out from there, so what a
// lost connection took with it is sent again on the next. It reads only
// once what it read before has been sent (the back-pressure), and waits
// for whichever comes first, input, an Ack falling due or the next size
// check; the waits consume nothing, so giving one up loses nothing, and a
// size check that is due runs before the next read.
template <class Ws>
asio::awaitable<Relayed> send(Ws& ws, crypto::TransportState& transport, SessionState& session,
                              ConnectionState& connection, asio::posix::stream_descriptor& input, SizeWatch& sizes) {
    const auto broken = [](Result<void> r) { return Relayed::broken(std::move(r).error()); };
    std::vector<std::uint8_t> buffer(session.chunk);
    auto next_check = clock::now();
    bool input_drained = false;  // the last read found nothing
    // What a wait must not sleep past: the next size check (when sizes are
    // sent) and the next Ack (when output is confirmed).
    const auto wake_by = [&session, &next_check] {
        auto deadline = session.sizes ? next_check : clock::time_point::max();
        if (session.confirms_output()) deadline = std::min(deadline, session.output.due_at());
        return deadline;
    };
    for (;;) {
        if (session.server_ended) {
            // Sent as far as the connection still goes: the session has
            // ended for this side either way.
            const protocol::ClientControl end = protocol::End{};
            (void)co_await net::send_encrypted_control(ws, transport, end);
            co_return Relayed::ended(std::move(*session.server_ended));
        }
        const auto now = clock::now();
        if (now >= next_check && session.sizes) {
            // From now, not from the missed time: after a send that waited
            // long, one check, not one for every period of the wait.
            next_check = now + kSizeCheckEvery;
            if (const auto size = sizes.changed()) {
                sizes.reported(*size);
                if (auto s = co_await send_resize(ws, transport, *size); !s) co_return broken(std::move(s));
            }
            continue;
        }
        if (session.confirms_output() && session.output.due(now)) {
            const protocol::ClientControl ack = protocol::Ack{session.output.take_ack()};
            if (auto s = co_await net::send_encrypted_control(ws, transport, ack); !s) co_return broken(std::move(s));
            continue;
        }
        if (connection.input_sent < session.input.produced()) {
            // send_data copies the bytes into its packet before it first
            // waits, so an Ack read meanwhile cannot drop them under it.
            const ByteView bytes = session.input.read(connection.input_sent, session.chunk);
            if (auto s = co_await net::send_data(ws, transport, bytes); !s) co_return broken(std::move(s));
            connection.input_sent += bytes.size();
            // A base session keeps nothing: what is sent is done.
            if (!session.resumable) (void)session.input.confirm(connection.input_sent);
            continue;
        }
        if (session.input_ended && session.command) {
            // The command sees the end of its input after all of it; the
            // session goes on until the command ends. (Again on a new
            // connection: the server takes it once.)
            if (!connection.eof_sent) {
                const protocol::ClientControl eof = protocol::Eof{};
                if (auto s = co_await net::send_encrypted_control(ws, transport, eof); !s) {
                    co_return broken(std::move(s));
                }
                connection.eof_sent = true;
                continue;
            }
            if (!co_await connection.wake.wait_until(wake_by())) co_return Relayed::broken(Error::msg("cancelled"));
            continue;
        }
        if (session.input_ended) {
            if (session.resumable) {
                // After the last input: the session is over, not detached.
                const protocol::ClientControl end = protocol::End{};
                if (auto s = co_await net::send_encrypted_control(ws, transport, end); !s) {
                    co_return broken(std::move(s));
                }
            }
            co_return Relayed::ended(RelayEnd{});
        }

        const auto deadline = wake_by();
        if (!session.input.has_room(buffer.size())) {
            // Too much unconfirmed: no more input until the server's Ack.
            if (!co_await connection.wake.wait_until(deadline)) co_return Relayed::broken(Error::msg("cancelled"));
            continue;
        }
        if (!input_drained) {
            // Read first, and wait only once there is nothing: while input
            // flows (a command's bulk input) this costs one system call per
            // read, not a wait and a read. (The input is non-blocking.)
            const sys::ReadNow read = sys::read_now(input.native_handle(), buffer);
            if (read.kind == sys::ReadNow::Kind::Bytes) {
                session.input.append(ByteView(buffer.data(), read.size));
                continue;
            }
            if (read.kind == sys::ReadNow::Kind::Empty) {
                input_drained = true;
            } else {
                session.input_ended = true;  // a failure counts as the end
                continue;
            }
        }
        // The event loop reports readiness by edges: the read above found
        // nothing, so the next edge is still to come.
        auto ready = co_await (input.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(use_awaitable)) ||
                               connection.wake.wait_until(deadline));
        if (co_await being_cancelled()) co_return Relayed::broken(Error::msg("cancelled"));
        if (ready.index() == 1) continue;
        if (auto [ec] = std::get<0>(ready); ec) {
            session.input_ended = true;  // the input cannot be waited on: its end
            continue;
        }
        input_drained = false;
    }
}

// One connection's relay, until the session ends or the connection is lost.
// Our own keep-alive pings; without it, a resumable session watches a
// server that pings at the server's interval.
template <class Ws>
asio::awaitable<Relayed> relay(Ws& ws, crypto::TransportState& transport, SessionState& session,
                               asio::posix::stream_descriptor& input, SizeWatch& sizes, const TerminalIo& io,
                               std::chrono::milliseconds keepalive, std::chrono::milliseconds offered) {
    ConnectionState connection(co_await asio::this_coro::executor, session.input.confirmed());
    const bool own = keepalive.count() > 0;
    const auto interval = own ? keepalive : (session.resumable ? offered : std::chrono::milliseconds(0));
    auto watch = [](Ws& w, std::chrono::milliseconds i, bool ping) -> asio::awaitable<Relayed> {
        auto r = co_await net::keep_alive(w, i, ping);
        co_return Relayed::broken(r ? Error::msg("cancelled") : std::move(r).error());
    };
    auto ended = co_await (receive(ws, transport, session, connection, io.output, io.errors) ||
                           send(ws, transport, session, connection, input, sizes) || watch(ws, interval, own));
    co_return std::visit([](auto& r) { return std::move(r); }, ended);
}

// While reconnecting: the input is still read into the session's log, up to
// its bound, to be sent once the session is back; nothing read is dropped.
// On a terminal, the give-up keys typed meanwhile end the session. Returns
// only for them.
asio::awaitable<GaveUp> read_while_away(asio::posix::stream_descriptor& input, SessionState& session) {
    std::vector<std::uint8_t> buffer(session.chunk);
    for (;;) {
        if (session.input_ended || !session.input.has_room(buffer.size())) {
            co_await wait_forever();
            co_return GaveUp{Error::msg("cancelled")};
        }
        // Read first, wait after EAGAIN (readiness comes by edges).
        const sys::ReadNow read = sys::read_now(input.native_handle(), buffer);
        if (read.kind == sys::ReadNow::Kind::Empty) {
            auto [ec] = co_await input.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(use_awaitable));
            if (co_await being_cancelled()) co_return GaveUp{Error::msg("cancelled")};
            if (ec) session.input_ended = true;
            continue;
        }
        if (read.kind != sys::ReadNow::Kind::Bytes) {
            session.input_ended = true;
            continue;
        }
        const ByteView bytes(buffer.data(), read.size);
        if (session.typed) {
            for (const std::uint8_t b : bytes) {
                const auto key = static_cast<char>(b);
                if (session.tilde && key == kGiveUpKeys[1]) {
                    co_return GaveUp{Error::msg("given up (" + std::string(kGiveUpKeys) + ")")};
                }
                session.tilde = key == kGiveUpKeys[0];
            }
        }
        session.input.append(bytes);
    }
}

// After a loss: a new connection to the session, or why there is none.
template <class Ws>
asio::awaitable<std::variant<Reattached, GaveUp>> reconnect(const Reconnection& how, const protocol::Resume& resume,
                                                            SessionState& session, SizeWatch& sizes,
                                                            asio::posix::stream_descriptor& input, int output,
                                                            clock::time_point last_contact, clock::time_point lost_at,
                                                            clock::time_point deadline, std::chrono::seconds window) {
    // Not over a command's output: the screen is not the session's.
    Notice notice(session.sizes ? output : -1, sizes);
    session.tilde = false;
    auto ended = co_await (reattach<Ws>(how, resume, sizes, lost_at, deadline, window) ||
                           read_while_away(input, session) || show_notice(notice, last_contact));
    notice.clear();
    // The race flattens reattach's own variant into its result.
    co_return std::visit(
        [](auto&& v) -> std::variant<Reattached, GaveUp> {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                return GaveUp{Error::msg("cancelled")};
            } else {
                return std::move(v);
            }
        },
        std::move(ended));
}

}  // namespace

template <class Ws>
asio::awaitable<Result<RelayEnd>> run_terminal(dial::ClientConnection connection, net::LoggedIn logged_in,
                                               TerminalSize reported, const Reconnection& how, TerminalIo io,
                                               std::chrono::milliseconds keepalive) {
    // A command on a pseudo-terminal is the asker's: a command without one
    // has no window.
    const bool command = logged_in.command.has_value();
    SessionState session(logged_in.resume.has_value(), logged_in.offer.flow, ::isatty(io.input) == 1, command,
                         !command || logged_in.command->pty);
    SecretString token = logged_in.resume ? std::move(logged_in.resume->token) : SecretString{};
    const ServerKeeps keeps{std::chrono::seconds(logged_in.offer.resume_secs.value_or(0)),
                            std::chrono::seconds(logged_in.offer.keepalive_secs.value_or(0))};
    crypto::TransportState transport = std::move(logged_in.transport);
    SizeWatch sizes(reported, io.size);
    auto input = waitable_input(co_await asio::this_coro::executor, io.input);
    if (!input) co_return std::move(input).error();

    // Streams cannot be assigned: each connection is made in place.
    std::optional<dial::ClientConnection> current(std::move(connection));
    for (;;) {
        auto& ws = std::get<Ws>(current->ws);
        Relayed relayed = co_await relay(ws, transport, session, *input, sizes, io, keepalive, keeps.keepalive);
        if (!relayed.lost || !session.resumable) {
            net::close_now(beast::get_lowest_layer(ws));
            co_return std::move(relayed.result);
        }
        const auto noticed = clock::now();
        const auto last_contact = ws.next_layer().last_received();
        net::close_now(beast::get_lowest_layer(ws));
        const protocol::Resume resume{token, session.output.total()};
        auto next = co_await reconnect<Ws>(how, resume, session, sizes, *input, io.output, last_contact, noticed,
                                           give_up_at(last_contact, noticed, keeps), keeps.window);
        if (auto* gave_up = std::get_if<GaveUp>(&next)) {
            co_return std::move(relayed.result)
                .error()
                .context("connection lost; the session could not be resumed: " +
                         std::string(gave_up->reason.message()));
        }
        auto& reattached = std::get<Reattached>(next);
        // The server has the input up to its count: the rest goes again.
        if (!session.input.confirm(reattached.logged_in.resume->received)) {
            co_return Error::msg("the server claims input that was never sent");
        }
        token = std::move(reattached.logged_in.resume->token);
        transport = std::move(reattached.logged_in.transport);
        session.output.told_peer();  // the Login carried the count
        current.reset();
        current.emplace(std::move(reattached.connection));
    }
}

Result<void> write_exit_message(int output, const std::string& message) {
    return write_output(output, bytes_of("\r\n" + message + "\n"));
}

template asio::awaitable<Result<RelayEnd>> run_terminal<net::PlainWs>(dial::ClientConnection, net::LoggedIn,
                                                                      TerminalSize, const Reconnection&, TerminalIo,
                                                                      std::chrono::milliseconds);
template asio::awaitable<Result<RelayEnd>> run_terminal<net::TlsWs>(dial::ClientConnection, net::LoggedIn, TerminalSize,
                                                                    const Reconnection&, TerminalIo,
                                                                    std::chrono::milliseconds);

}  // namespace vondik::client
