#include "resumable_relay.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "concurrency/wakeup.hpp"
#include "net/keep_alive.hpp"
#include "net/receive.hpp"
#include "net/send_packet.hpp"
#include "sent_log.hpp"

namespace vondik::client {
namespace {

namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What outlives the connections of one session.
struct SessionState {
    SecretString token;
    std::chrono::seconds window;
    std::chrono::milliseconds offered_keepalive;
    SentLog input{kMaxUnconfirmedInput};
    std::uint64_t output_received = 0;
    bool input_ended = false;
};

// What one connection's relay keeps.
struct ConnectionState {
    explicit ConnectionState(const asio::any_io_executor& executor) : wake(executor) {}
    std::uint64_t input_sent = 0;
    std::uint64_t output_confirmed = 0;
    clock::time_point unconfirmed_since{};
    concurrency::Wakeup wake;  // for the sender: an Ack due, room for input
};

// How a connection's relay ended.
struct Relayed {
    bool lost = false;      // the connection failed: reconnect
    Result<void> result{};  // the session's outcome, or why the connection was lost
};

asio::awaitable<bool> being_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, clock::time_point::max());
    (void)co_await timer.async_wait(as_tuple(use_awaitable));
}

// Server messages to the output: the only reader of the stream.
template <class Ws>
asio::awaitable<Relayed> receive(Ws& ws, crypto::TransportState& transport, SessionState& session,
                                 ConnectionState& connection, int output) {
    beast::flat_buffer buffer;
    for (;;) {
        auto packet = co_await net::read_transport_packet(ws, transport, buffer);
        if (!packet) co_return Relayed{true, std::move(packet).error()};
        if (!*packet) co_return Relayed{true, Error::msg("the connection was closed")};
        const ByteView bytes = (*packet)->body();
        if ((*packet)->kind == protocol::PacketKind::Data) {
            if (auto w = write_output(output, bytes); !w) co_return Relayed{false, std::move(w)};
            // The sender is woken only when an Ack falls due by count, or to
            // start counting the delay for one: not for every packet.
            const bool first_unconfirmed = session.output_received == connection.output_confirmed;
            if (first_unconfirmed) connection.unconfirmed_since = clock::now();
            session.output_received += bytes.size();
            if (first_unconfirmed ||
                session.output_received - connection.output_confirmed >= protocol::kAckEveryBytes) {
                connection.wake.notify();
            }
            continue;
        }
        auto control = protocol::parse_server_control(text_of(bytes));
        if (!control) continue;  // ignored
        if (auto* exit = std::get_if<protocol::Exit>(&*control)) {
            co_return Relayed{false, write_output(output, bytes_of("\r\n" + exit->message + "\n"))};
        }
        if (auto* error = std::get_if<protocol::Error>(&*control)) {
            co_return Relayed{false, Error::msg("server error: " + error->message)};
        }
        if (auto* ack = std::get_if<protocol::Ack>(&*control)) {
            if (!session.input.confirm(ack->received)) {
                co_return Relayed{false, Error::msg("the server confirmed input it was never sent")};
            }
            connection.wake.notify();
        }
        // A late Auth is ignored.
    }
}

// Keystrokes, sizes and Acks to the server: the only writer of the stream.
// Input goes into the session's log first and out from there, so what a
// lost connection took with it is sent again on the next.
template <class Ws>
asio::awaitable<Relayed> send(Ws& ws, crypto::TransportState& transport, SessionState& session,
                              ConnectionState& connection, asio::posix::stream_descriptor& input, SizeWatch& sizes) {
    const auto lost = [](Result<void> r) { return Relayed{true, std::move(r)}; };
    std::vector<std::uint8_t> buffer(kInputChunkSize);
    auto next_check = clock::now();
    for (;;) {
        const auto now = clock::now();
        if (now >= next_check) {
            next_check = now + 250ms;
            if (const auto size = sizes.changed()) {
                sizes.reported(*size);
                if (auto s = co_await send_resize(ws, transport, *size); !s) co_return lost(std::move(s));
            }
            continue;
        }
        const bool unconfirmed = session.output_received > connection.output_confirmed;
        if (unconfirmed && (session.output_received - connection.output_confirmed >= protocol::kAckEveryBytes ||
                            now - connection.unconfirmed_since >= protocol::kAckDelay)) {
            const protocol::ClientControl ack = protocol::Ack{session.output_received};
            connection.output_confirmed = session.output_received;
            if (auto s = co_await net::send_encrypted_control(ws, transport, ack); !s) co_return lost(std::move(s));
            continue;
        }
        if (connection.input_sent < session.input.produced()) {
            // send_data copies the bytes into its packet before it first
            // waits, so an Ack read meanwhile cannot drop them under it.
            const ByteView bytes = session.input.read(connection.input_sent, kInputChunkSize);
            if (auto s = co_await net::send_data(ws, transport, bytes); !s) co_return lost(std::move(s));
            connection.input_sent += bytes.size();
            continue;
        }
        if (session.input_ended) co_return Relayed{false, {}};

        auto deadline = next_check;
        if (unconfirmed) deadline = std::min(deadline, connection.unconfirmed_since + protocol::kAckDelay);
        if (!session.input.has_room(buffer.size())) {
            // Too much unconfirmed: no more input until the server's Ack.
            if (!co_await connection.wake.wait_until(deadline)) co_return lost(Error::msg("cancelled"));
            continue;
        }
        auto ready = co_await (input.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(use_awaitable)) ||
                               connection.wake.wait_until(deadline));
        if (co_await being_cancelled()) co_return lost(Error::msg("cancelled"));
        if (ready.index() == 1) continue;
        if (auto [ec] = std::get<0>(ready); ec) {
            session.input_ended = true;  // the input cannot be waited on: its end
            continue;
        }
        const ssize_t n = ::read(input.native_handle(), buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            session.input_ended = true;  // a failure counts as the end
            continue;
        }
        session.input.append(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    }
}

// One connection's relay, until the session ends or the connection is lost.
template <class Ws>
asio::awaitable<Relayed> relay(Ws& ws, crypto::TransportState& transport, SessionState& session,
                               asio::posix::stream_descriptor& input, SizeWatch& sizes, int output,
                               std::chrono::milliseconds keepalive) {
    ConnectionState connection(co_await asio::this_coro::executor);
    connection.input_sent = session.input.confirmed();
    connection.output_confirmed = session.output_received;  // the Login said so
    // Our own keep-alive pings; without it, a server that pings is watched.
    const bool own = keepalive.count() > 0;
    const auto interval = own ? keepalive : session.offered_keepalive;
    auto watch = [](Ws& w, std::chrono::milliseconds i, bool ping) -> asio::awaitable<Relayed> {
        auto r = co_await net::keep_alive(w, i, ping);
        co_return Relayed{true, r ? Result<void>(Error::msg("cancelled")) : std::move(r)};
    };
    auto ended = co_await (receive(ws, transport, session, connection, output) ||
                           send(ws, transport, session, connection, input, sizes) || watch(ws, interval, own));
    co_return std::visit([](auto& r) { return std::move(r); }, ended);
}

// The one-line notice while reconnecting, on the bottom row, drawn over
// whatever is there and erased afterwards (the cursor and its attributes
// are saved and restored around it). Only on a terminal.
class Notice {
public:
    Notice(int output, const SizeWatch& sizes) : output_(output), sizes_(sizes), shown_(::isatty(output) == 1) {}
    void show(clock::duration since_contact) {
        if (!shown_) return;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_contact).count();
        const std::string text = "vondik: connection lost " + std::to_string(secs) + " s ago, reconnecting... (type " +
                                 std::string(kGiveUpKeys) + " to give up)";
        (void)write_output(output_, bytes_of(at_bottom() + "\x1b[7m" + text +
                                             "\x1b[0m\x1b[K\x1b"
                                             "8"));
    }
    void clear() {
        if (shown_)
            (void)write_output(output_, bytes_of(at_bottom() + "\x1b[2K\x1b"
                                                               "8"));
    }

private:
    std::string at_bottom() const {
        return "\x1b"
               "7\x1b[" +
               std::to_string(sizes_.current().rows) + ";1H";
    }
    int output_;
    const SizeWatch& sizes_;
    bool shown_;
};

// Why reconnecting ended without a connection.
struct GaveUp {
    Error reason;
};

// Reads the keys typed while disconnected and drops them; returns when the
// give-up sequence comes. At the end of the input it only waits: the
// session may still be resumed, to be ended properly.
asio::awaitable<GaveUp> watch_for_give_up(asio::posix::stream_descriptor& input, SessionState& session) {
    std::vector<std::uint8_t> buffer(256);
    bool first_key = false;
    for (;;) {
        auto [ec] = co_await input.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(use_awaitable));
        if (ec || session.input_ended) break;
        const ssize_t n = ::read(input.native_handle(), buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            session.input_ended = true;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const auto key = static_cast<char>(buffer[static_cast<std::size_t>(i)]);
            if (first_key && key == kGiveUpKeys[1])
                co_return GaveUp{Error::msg("given up (" + std::string(kGiveUpKeys) + ")")};
            first_key = key == kGiveUpKeys[0];
        }
    }
    co_await wait_forever();
    co_return GaveUp{Error::msg("cancelled")};
}

// Redraws the notice every second.
asio::awaitable<GaveUp> show_notice(Notice& notice, clock::time_point last_contact) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        notice.show(clock::now() - last_contact);
        timer.expires_after(1s);
        auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
        if (ec) co_return GaveUp{Error::msg("cancelled")};
    }
}

struct Reattached {
    net::ClientConnection connection;
    net::LoggedIn logged_in;
};

// Attempts with a back-off until one reattaches, the server refuses, or the
// window is over.
template <class Ws>
asio::awaitable<std::variant<Reattached, GaveUp>> attempt(const Reconnection& how, SessionState& session,
                                                          SizeWatch& sizes, clock::time_point give_up_at) {
    std::minstd_rand jitter(static_cast<unsigned>(clock::now().time_since_epoch().count()));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto limit = std::clamp(4 * how.first_login, kMinAttemptLimit, kMaxAttemptLimit);
    auto delay = kFirstRetry;
    auto next_attempt = clock::now() + delay;
    std::optional<Error> last_failure;
    for (;;) {
        // The back-off counts from the start of the attempt before, so one
        // that hung until its limit is followed at once.
        timer.expires_at(next_attempt);
        (void)co_await timer.async_wait(as_tuple(use_awaitable));
        delay = std::min(delay * 2, kMaxRetry);
        const auto started = clock::now();
        next_attempt = started + std::chrono::milliseconds(delay.count() *
                                                           std::uniform_int_distribution<long>(80, 120)(jitter) / 100);
        if (started >= give_up_at) {
            std::string over = "the server keeps a detached session " + std::to_string(session.window.count()) +
                               " s, and that time is over";
            if (last_failure) over += " (the last attempt: " + std::string(last_failure->message()) + ")";
            co_return GaveUp{Error::msg(over)};
        }
        auto connection = co_await net::connect(how.url, how.roots, limit);
        if (!connection) {
            last_failure = std::move(connection).error();
            continue;
        }
        auto& ws = std::get<Ws>(connection->ws);
        const TerminalSize size = sizes.current();
        const net::LoginRequest request{false, protocol::Resume{session.token, session.output_received}};
        auto logged_in = co_await net::log_in(ws, *how.credentials, size.cols, size.rows, request);
        if (!logged_in) {
            if (net::is_refusal(logged_in.error())) co_return GaveUp{std::move(logged_in).error()};
            last_failure = std::move(logged_in).error();
            continue;
        }
        beast::get_lowest_layer(ws).expires_never();
        sizes.reported(size);  // the Login carried it
        co_return Reattached{std::move(*connection), std::move(*logged_in)};
    }
}

// After a loss: a new connection to the session, or why there is none.
template <class Ws>
asio::awaitable<std::variant<Reattached, GaveUp>> reconnect(const Reconnection& how, SessionState& session,
                                                            SizeWatch& sizes, asio::posix::stream_descriptor& input,
                                                            int output, clock::time_point last_contact) {
    Notice notice(output, sizes);
    auto ended = co_await (attempt<Ws>(how, session, sizes, last_contact + session.window) ||
                           watch_for_give_up(input, session) || show_notice(notice, last_contact));
    notice.clear();
    co_return std::visit([](auto&& g) -> std::variant<Reattached, GaveUp> { return std::move(g); }, std::move(ended));
}

// Tells the server the session is over, as far as the connection still
// goes; a failure is ignored.
template <class Ws>
asio::awaitable<void> end_session(Ws& ws, crypto::TransportState& transport) {
    beast::get_lowest_layer(ws).expires_after(1s);
    const protocol::ClientControl end = protocol::End{};
    (void)co_await net::send_encrypted_control(ws, transport, end);
}

template <class Ws>
void close(Ws& ws) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::socket_base::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
}

}  // namespace

template <class Ws>
asio::awaitable<Result<void>> run_resumable_terminal(net::ClientConnection connection, net::LoggedIn logged_in,
                                                     TerminalSize reported, const Reconnection& how, TerminalIo io,
                                                     std::chrono::milliseconds keepalive) {
    SessionState session{std::move(logged_in.resume->token), std::chrono::seconds(*logged_in.offer.resume_secs),
                         std::chrono::seconds(logged_in.offer.keepalive_secs.value_or(0))};
    crypto::TransportState transport = std::move(logged_in.transport);
    SizeWatch sizes(reported, io.size);
    auto input = waitable_input(co_await asio::this_coro::executor, io.input);
    if (!input) co_return std::move(input).error();

    // Streams cannot be assigned: each connection is made in place.
    std::optional<net::ClientConnection> current(std::move(connection));
    for (;;) {
        auto& ws = std::get<Ws>(current->ws);
        Relayed relayed = co_await relay(ws, transport, session, *input, sizes, io.output, keepalive);
        if (!relayed.lost) {
            co_await end_session(ws, transport);
            close(ws);
            co_return std::move(relayed.result);
        }
        const auto last_contact = ws.next_layer().last_received();
        close(ws);
        auto next = co_await reconnect<Ws>(how, session, sizes, *input, io.output, last_contact);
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
        session.token = std::move(reattached.logged_in.resume->token);
        transport = std::move(reattached.logged_in.transport);
        current.reset();
        current.emplace(std::move(reattached.connection));
    }
}

template asio::awaitable<Result<void>> run_resumable_terminal<net::PlainWs>(net::ClientConnection, net::LoggedIn,
                                                                            TerminalSize, const Reconnection&,
                                                                            TerminalIo, std::chrono::milliseconds);
template asio::awaitable<Result<void>> run_resumable_terminal<net::TlsWs>(net::ClientConnection, net::LoggedIn,
                                                                          TerminalSize, const Reconnection&, TerminalIo,
                                                                          std::chrono::milliseconds);

}  // namespace vondik::client
