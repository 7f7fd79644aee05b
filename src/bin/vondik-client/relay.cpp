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
#include "forwarding.hpp"
#include "concurrency/wakeup.hpp"
#include "net/keep_alive.hpp"
#include "net/receive.hpp"
#include "net/send_packet.hpp"
#include "queued_output.hpp"
#include "secret.hpp"
#include "sender.hpp"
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

// What outlives the connections of one session.
struct SessionState {
    SessionState(protocol::Agreement agreed_on, bool typed_input)
            : agreed(agreed_on), typed(typed_input), sender(agreed_on) {}
    const protocol::Agreement agreed;
    const bool typed;  // the input is a terminal: a user types, and may give up
    // What is read and sent next: the input, the output's Acks, size checks.
    sending::InputSender sender;
    // A resumable session's last message from the server (its Exit, or its
    // Error), for the sender to confirm with End.
    std::optional<Result<RelayEnd>> server_ended;
    bool tilde = false;  // the last key read while reconnecting was the first of kGiveUpKeys
    // A command's standard output and error, queued for slow readers.
    std::optional<CommandOutputs> outputs;
    // The streams, where forwarding was agreed.
    std::unique_ptr<Forwarding> forwarding;
    // The present connection's writer, for the streams to wake.
    concurrency::Wakeup* writer = nullptr;
};

// How much of a stream's output may wait for its reader before the
// connection is not read either: with flow control its Acks have waited
// since QueuedOutput::kBound and the server's window has closed behind
// them, so this is only a ceiling against a very wide window.
constexpr std::size_t kMostWaiting = 8 * QueuedOutput::kBound;

// The server's messages from its open on belong to port forwarding.
constexpr std::size_t kFirstForwardingMessage = 5;
static_assert(std::is_same_v<std::variant_alternative_t<kFirstForwardingMessage, protocol::ServerControl>,
                             protocol::Incoming>);

// What one connection's relay keeps.
struct ConnectionState {
    explicit ConnectionState(const asio::any_io_executor& executor) : wake(executor) {}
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
                                 ConnectionState& connection, int output) {
    beast::flat_buffer buffer;
    const auto kinds = session.agreed.client_receives();
    for (;;) {
        auto packet = co_await net::read_transport_packet(ws, transport, buffer, kinds);
        if (!packet) co_return Relayed::broken(std::move(packet).error());
        if (!*packet) {
            // A close frame or a FIN may come from any proxy in between: it
            // ends only a base session (normally).
            if (session.agreed.resumable) co_return Relayed::broken(Error::msg("the connection was closed"));
            co_return Relayed::ended(RelayEnd{});
        }
        const ByteView bytes = (*packet)->body();
        if ((*packet)->kind == protocol::PacketKind::Stream) {
            if (auto taken = session.forwarding->hub().bytes((*packet)->stream, bytes); !taken) {
                co_return Relayed::ended(std::move(taken).error().context("the server broke the forwarding protocol"));
            }
            continue;
        }
        if ((*packet)->kind != protocol::PacketKind::Control) {
            const bool error_output = (*packet)->kind == protocol::PacketKind::ErrorOutput;
            if (session.outputs) {
                session.outputs->write(error_output, bytes);
            } else if (auto w = write_output(output, bytes); !w) {
                co_return Relayed::ended(std::move(w).error());
            }
            // The sender is woken only when it has something new to decide
            // about the Ack, not for every packet.
            if (session.sender.output_received(bytes.size(), clock::now())) {
                connection.wake.notify();
            }
            // A stream whose reader is slow: with flow control its Acks
            // wait (send); without, the connection is read no further
            // until its queue is back within bound, as a blocked write would.
            const std::size_t most = session.agreed.flow ? kMostWaiting : QueuedOutput::kBound;
            if (session.outputs && session.outputs->queued(error_output) > most) {
                if (!co_await session.outputs->room(error_output, most)) {
                    co_return Relayed::broken(Error::msg("cancelled"));
                }
            }
            continue;
        }
        auto control = protocol::parse_server_control(text_of(bytes));
        if (!control) continue;  // ignored
        if (control->index() >= kFirstForwardingMessage) {
            if (!session.forwarding) continue;  // not agreed: ignored
            if (auto taken = session.forwarding->from_server(*control); !taken) {
                co_return Relayed::ended(std::move(taken).error().context("the server broke the forwarding protocol"));
            }
            connection.wake.notify();
            continue;
        }
        std::optional<Result<RelayEnd>> last;
        if (auto* exit = std::get_if<protocol::Exit>(&*control)) last.emplace(RelayEnd{exit->message, exit->end});
        if (auto* error = std::get_if<protocol::Error>(&*control)) {
            last.emplace(Error::msg("server error: " + error->message));
        }
        if (last) {
            if (!session.agreed.resumable) co_return Relayed::ended(std::move(*last));
            // The session is over once the server hears the client has its
            // last message: the sender says so, and ends the relay.
            session.server_ended = std::move(last);
            session.sender.server_ended();
            connection.wake.notify();
            co_await wait_forever();
            co_return Relayed::broken(Error::msg("cancelled"));
        }
        if (std::holds_alternative<protocol::InputClosed>(*control) && session.agreed.command) {
            // The command reads no more: neither does the client.
            session.sender.input_closed();
            connection.wake.notify();
            continue;
        }
        if (auto* ack = std::get_if<protocol::Ack>(&*control)) {
            const auto confirmation = session.sender.confirmed(ack->received);
            if (confirmation == sending::Confirmation::Beyond) {
                co_return Relayed::ended(Error::msg("the server confirmed input it was never sent"));
            }
            if (confirmation == sending::Confirmation::Taken) connection.wake.notify();
        }
        // A late Auth is ignored.
    }
}

// Keystrokes, sizes and Acks to the server: the only writer of the stream.
// The session's sender decides what comes next (sending.hpp); this acts and
// tells it. Input goes into the sender's log first and out from there, so
// what a lost connection took with it is sent again on the next. Waits
// consume nothing, so giving one up loses nothing.
template <class Ws>
asio::awaitable<Relayed> send(Ws& ws, crypto::TransportState& transport, SessionState& session,
                              ConnectionState& connection, asio::posix::stream_descriptor& input, SizeWatch& sizes) {
    const auto broken = [](Result<void> r) { return Relayed::broken(std::move(r).error()); };
    auto& sender = session.sender;
    std::vector<std::uint8_t> buffer(sender.chunk());
    for (;;) {
        const auto now = clock::now();
        if (session.forwarding && session.forwarding->finished()) {
            // -W's stream is over, or a forwarding failed that ends the
            // session: a resumable one is ended on purpose.
            if (session.agreed.resumable) {
                const protocol::ClientControl end = protocol::End{};
                (void)co_await net::send_encrypted_control(ws, transport, end);
            }
            if (auto failure = session.forwarding->failure()) co_return Relayed::ended(std::move(*failure));
            co_return Relayed::ended(RelayEnd{});
        }
        if (session.outputs) sender.output_backlog(session.outputs->over_bound());
        const sending::Action action = sender.next(now);
        if (std::holds_alternative<sending::SendEnd>(action)) {
            // Sent as far as the connection still goes: the session has
            // ended for this side either way.
            const protocol::ClientControl end = protocol::End{};
            (void)co_await net::send_encrypted_control(ws, transport, end);
            co_return Relayed::ended(std::move(*session.server_ended));
        }
        if (std::holds_alternative<sending::CheckSize>(action)) {
            sender.size_checked(now);
            if (const auto size = sizes.changed()) {
                sizes.reported(*size);
                if (auto s = co_await send_resize(ws, transport, *size); !s) co_return broken(std::move(s));
            }
            continue;
        }
        if (const auto* ack = std::get_if<sending::SendAck>(&action)) {
            const protocol::ClientControl message = protocol::Ack{ack->count};
            sender.sent(*ack);
            if (auto s = co_await net::send_encrypted_control(ws, transport, message); !s) {
                co_return broken(std::move(s));
            }
            continue;
        }
        if (const auto* data = std::get_if<sending::SendData>(&action)) {
            // send_data copies the bytes into its packet before it first
            // waits, so an Ack read meanwhile cannot drop them under it.
            if (auto s = co_await net::send_data(ws, transport, sender.bytes(*data)); !s) co_return broken(std::move(s));
            sender.sent(*data);
            continue;
        }
        if (std::holds_alternative<sending::SendEof>(action)) {
            const protocol::ClientControl eof = protocol::Eof{};
            if (auto s = co_await net::send_encrypted_control(ws, transport, eof); !s) co_return broken(std::move(s));
            sender.sent(sending::SendEof{});
            continue;
        }
        if (const auto* finish = std::get_if<sending::Finish>(&action)) {
            if (finish->end_session) {
                // After the last input: the session is over, not detached.
                const protocol::ClientControl end = protocol::End{};
                if (auto s = co_await net::send_encrypted_control(ws, transport, end); !s) {
                    co_return broken(std::move(s));
                }
            }
            co_return Relayed::ended(RelayEnd{});
        }
        if (const auto* read = std::get_if<sending::Read>(&action)) {
            // Read first, and wait only once there is nothing: while input
            // flows (a command's bulk input) this costs one system call per
            // read, not a wait and a read. (The input is non-blocking.)
            const sys::ReadNow got = sys::read_now(input.native_handle(), std::span(buffer.data(), std::min(read->most, buffer.size())));
            if (got.kind == sys::ReadNow::Kind::Bytes) {
                sender.produced(ByteView(buffer.data(), got.size));
            } else if (got.kind == sys::ReadNow::Kind::Empty) {
                sender.drained();
            } else {
                sender.input_ended();  // a failure counts as the end
            }
            continue;
        }
        const auto& wait = std::get<sending::Wait>(action);
        // The terminal has nothing to send: the streams go.
        auto until = wait.until;
        if (session.forwarding) {
            const forward::StreamAction streams = session.forwarding->hub().next(now);
            if (const auto* bytes = std::get_if<forward::SendBytes>(&streams)) {
                const ByteView view = session.forwarding->hub().bytes_of(*bytes);
                if (auto s = co_await net::send_stream_data(ws, transport, bytes->id, view); !s) {
                    co_return broken(std::move(s));
                }
                continue;
            }
            if (const auto* message = std::get_if<forward::SendMessage>(&streams)) {
                if (const auto control = forward::as_control<protocol::ClientControl>(message->message)) {
                    if (auto s = co_await net::send_encrypted_control(ws, transport, *control); !s) {
                        co_return broken(std::move(s));
                    }
                }
                continue;
            }
            until = std::min(until, std::get<forward::WaitUntil>(streams).until);
        }
        if (!wait.or_input) {
            if (!co_await connection.wake.wait_until(until)) co_return Relayed::broken(Error::msg("cancelled"));
            continue;
        }
        // The event loop reports readiness by edges: the read before found
        // nothing, so the next edge is still to come.
        auto ready = co_await (input.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(use_awaitable)) ||
                               connection.wake.wait_until(until));
        if (co_await being_cancelled()) co_return Relayed::broken(Error::msg("cancelled"));
        if (ready.index() == 1) continue;
        if (auto [ec] = std::get<0>(ready); ec) {
            sender.input_ended();  // the input cannot be waited on: its end
            continue;
        }
        sender.readable();
    }
}

// A command's output streams written as their readers take them; the
// sender woken when a backlog is written.
asio::awaitable<Relayed> write_outputs(SessionState& session, ConnectionState& connection) {
    if (session.outputs) {
        co_await session.outputs->keep_writing(connection.wake);
    } else {
        co_await wait_forever();
    }
    co_return Relayed::broken(Error::msg("cancelled"));
}

// One connection's relay, until the session ends or the connection is lost.
// Our own keep-alive pings; without it, a resumable session watches a
// server that pings at the server's interval.
template <class Ws>
asio::awaitable<Relayed> relay(Ws& ws, crypto::TransportState& transport, SessionState& session,
                               asio::posix::stream_descriptor& input, SizeWatch& sizes, const TerminalIo& io,
                               std::chrono::milliseconds keepalive, std::chrono::milliseconds offered) {
    ConnectionState connection(co_await asio::this_coro::executor);
    session.writer = &connection.wake;
    struct Unset {
        SessionState& session;
        ~Unset() { session.writer = nullptr; }
    } unset{session};
    session.sender.connected(clock::now());
    const bool own = keepalive.count() > 0;
    const auto interval = own ? keepalive : (session.agreed.resumable ? offered : std::chrono::milliseconds(0));
    auto watch = [](Ws& w, std::chrono::milliseconds i, bool ping) -> asio::awaitable<Relayed> {
        auto r = co_await net::keep_alive(w, i, ping);
        co_return Relayed::broken(r ? Error::msg("cancelled") : std::move(r).error());
    };
    auto ended = co_await (receive(ws, transport, session, connection, io.output) ||
                           send(ws, transport, session, connection, input, sizes) || watch(ws, interval, own) ||
                           write_outputs(session, connection));
    co_return std::visit([](auto& r) { return std::move(r); }, ended);
}

// While reconnecting: the input is still read into the session's log, up to
// its bound, to be sent once the session is back; nothing read is dropped.
// On a terminal, the give-up keys typed meanwhile end the session. Returns
// only for them.
asio::awaitable<GaveUp> read_while_away(asio::posix::stream_descriptor& input, SessionState& session) {
    std::vector<std::uint8_t> buffer(session.sender.chunk());
    for (;;) {
        const std::size_t most = session.sender.room_to_read();
        if (most == 0) {
            co_await wait_forever();
            co_return GaveUp{Error::msg("cancelled")};
        }
        // Read first, wait after EAGAIN (readiness comes by edges).
        const sys::ReadNow read = sys::read_now(input.native_handle(), std::span(buffer.data(), std::min(most, buffer.size())));
        if (read.kind == sys::ReadNow::Kind::Empty) {
            auto [ec] = co_await input.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(use_awaitable));
            if (co_await being_cancelled()) co_return GaveUp{Error::msg("cancelled")};
            if (ec) session.sender.input_ended();
            continue;
        }
        if (read.kind != sys::ReadNow::Kind::Bytes) {
            session.sender.input_ended();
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
        session.sender.produced(bytes);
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
    Notice notice(session.agreed.pty ? output : -1, sizes);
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
                                               std::chrono::milliseconds keepalive, forward::ClientForwards forwards) {
    // A command on a pseudo-terminal is the asker's: a command without one
    // has no window.
    SessionState session(logged_in.agreed, ::isatty(io.input) == 1);
    const auto executor = co_await asio::this_coro::executor;
    if (session.agreed.command) session.outputs.emplace(executor, io.output, io.errors);
    // Whatever ends the session, what waits for a reader is written first.
    struct FinishOutputs {
        SessionState& session;
        ~FinishOutputs() {
            if (session.outputs) session.outputs->finish();
        }
    } finish_outputs{session};
    if (session.agreed.forward) {
        session.forwarding = std::make_unique<Forwarding>(executor, std::move(forwards), [&session] {
            if (session.writer != nullptr) session.writer->notify();
        });
        if (auto started = co_await session.forwarding->start(); !started) {
            // A listener that could not be made ends the session: a
            // resumable one on purpose.
            if (session.agreed.resumable) {
                auto& ws = std::get<Ws>(connection.ws);
                const protocol::ClientControl end = protocol::End{};
                (void)co_await net::send_encrypted_control(ws, logged_in.transport, end);
            }
            co_return std::move(started).error();
        }
    }
    // The streams' local ends close with the session.
    struct CloseForwarding {
        SessionState& session;
        ~CloseForwarding() {
            if (session.forwarding) session.forwarding->close();
        }
    } close_forwarding{session};
    SecretString token = logged_in.resume ? std::move(logged_in.resume->token) : SecretString{};
    const ServerKeeps keeps{std::chrono::seconds(logged_in.offer.resume_secs.value_or(0)),
                            std::chrono::seconds(logged_in.offer.keepalive_secs.value_or(0))};
    crypto::TransportState transport = std::move(logged_in.transport);
    SizeWatch sizes(reported, io.size);
    auto input = waitable_input(executor, io.input);
    if (!input) co_return std::move(input).error();

    // Streams cannot be assigned: each connection is made in place.
    std::optional<dial::ClientConnection> current(std::move(connection));
    for (;;) {
        auto& ws = std::get<Ws>(current->ws);
        Relayed relayed = co_await relay(ws, transport, session, *input, sizes, io, keepalive, keeps.keepalive);
        if (!relayed.lost || !session.agreed.resumable) {
            net::close_now(beast::get_lowest_layer(ws));
            co_return std::move(relayed.result);
        }
        const auto noticed = clock::now();
        const auto last_contact = ws.next_layer().last_received();
        net::close_now(beast::get_lowest_layer(ws));
        const protocol::Resume resume{token, session.sender.output_total()};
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
        if (!session.sender.resumed(reattached.logged_in.resume->received)) {
            co_return Error::msg("the server claims input that was never sent");
        }
        // Each stream tells its count first and goes on from the server's.
        if (session.forwarding) session.forwarding->hub().table().reattached();
        token = std::move(reattached.logged_in.resume->token);
        transport = std::move(reattached.logged_in.transport);
        current.reset();
        current.emplace(std::move(reattached.connection));
    }
}

Result<void> write_exit_message(int output, const std::string& message) {
    return write_output(output, bytes_of("\r\n" + message + "\n"));
}

template asio::awaitable<Result<RelayEnd>> run_terminal<net::PlainWs>(dial::ClientConnection, net::LoggedIn,
                                                                      TerminalSize, const Reconnection&, TerminalIo,
                                                                      std::chrono::milliseconds, forward::ClientForwards);
template asio::awaitable<Result<RelayEnd>> run_terminal<net::TlsWs>(dial::ClientConnection, net::LoggedIn, TerminalSize,
                                                                    const Reconnection&, TerminalIo,
                                                                    std::chrono::milliseconds, forward::ClientForwards);

}  // namespace vondik::client
