#pragma once
// One WebSocket message at a time, classified the way the protocol needs it.
//
// Beast answers pings and close frames inside its reads and reports them only
// through the control callback. Before the terminal phase every such frame is
// a violation, so a *strict* read watches the callback and, on the first
// control frame, closes the socket at once: Beast's automatic answer then
// fails, the read ends, and the frame is reported as what it was. Outside
// strict reads pings are answered by Beast with a pong of the same payload,
// pongs are ignored, and a close frame ends the stream.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <optional>
#include <variant>

#include "bytes.hpp"
#include "net/fail_fast.hpp"
#include "result.hpp"

namespace vondik::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

enum class Frame { Text, Ping, Pong, Close };

struct Binary {};  // the payload is in the read buffer
struct NotBinary {
    Frame frame;
};
struct EndOfStream {};  // closing handshake completed
struct ReadFailure {
    Error error;
    bool cut = false;  // the connection ended without a closing handshake
};
using ReadOutcome = std::variant<Binary, NotBinary, EndOfStream, ReadFailure>;

// The error of a failed WebSocket read or write, with a clearer text for a
// connection that ended without a closing handshake.
[[nodiscard]] Error ws_error(const boost::system::error_code& ec);

// Whether `ec` says the connection ended (closed or reset, TLS with or
// without its closing alert) without a closing handshake.
[[nodiscard]] bool ended_without_closing_handshake(const boost::system::error_code& ec) noexcept;

// The size limit for incoming messages: just above the largest protocol
// unit (65535 bytes), so a larger message reaches decryption and fails there
// with "input error" instead of being buffered.
inline constexpr std::size_t kMaxIncomingMessage = 65536;

namespace detail {

// Acknowledges what was just read at once. The send delay (Nagle) stays on
// on both sides, so a peer that sends two small messages in a row waits for
// the acknowledgement of the first; a delayed acknowledgement (40 ms on
// Linux) would stall the second that long: a shell's prompt after the
// Auth reply, or the second of two quick bursts of output.
void acknowledge_now(asio::ip::tcp::socket& socket) noexcept;
inline void acknowledge_now(beast::tcp_stream& stream) noexcept { acknowledge_now(stream.socket()); }
template <class Lowest>
void acknowledge_now(Lowest&) noexcept {}  // a stream without TCP

template <class Ws>
ReadOutcome classify(Ws& ws, const boost::system::error_code& ec, const std::optional<Frame>& control) {
    if (control) return NotBinary{*control};
    if (ec == websocket::error::closed) return EndOfStream{};
    if (ec) return ReadFailure{ws_error(ec), ended_without_closing_handshake(ec)};
    if (ws.got_text()) return NotBinary{Frame::Text};
    return Binary{};
}

// Watches the control frames of one read. In a strict read the first
// control frame is recorded and the stream stopped at once. Otherwise only a
// close frame is recorded, and the receiving side of the socket is shut:
// Beast still sends its answering close frame, but its teardown, which reads
// until the peer ends the TCP connection, then ends at once instead of
// waiting on a peer that may never do so. Either way the connection is
// closed from this side first, as RFC 6455 asks of a server.
template <class Ws>
struct ControlWatch {
    ControlWatch(Ws& ws, bool strict) : ws_(ws) {
        ws_.control_callback([this, strict](websocket::frame_type kind, beast::string_view) {
            if (seen) return;
            const Frame frame = kind == websocket::frame_type::ping   ? Frame::Ping
                                : kind == websocket::frame_type::pong ? Frame::Pong
                                                                      : Frame::Close;
            if (!strict) {
                if (frame != Frame::Close) return;
                seen = frame;
                ws_.next_layer().peer_sent_close();
                stop_receiving(beast::get_lowest_layer(ws_));
                return;
            }
            seen = frame;
            close_now(beast::get_lowest_layer(ws_));
        });
    }
    ~ControlWatch() { ws_.control_callback(); }
    ControlWatch(const ControlWatch&) = delete;
    ControlWatch& operator=(const ControlWatch&) = delete;

    std::optional<Frame> seen;

private:
    Ws& ws_;
};

}  // namespace detail

// Reads the next message. Control frames are handled as described above.
template <class Ws>
asio::awaitable<ReadOutcome> read_message(Ws& ws, beast::flat_buffer& buffer, bool strict) {
    buffer.clear();
    detail::ControlWatch<Ws> watch(ws, strict);
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;  // the message is the buffer's content
    detail::acknowledge_now(beast::get_lowest_layer(ws));
    if (!strict) {
        // A close frame arrived: the stream has ended normally.
        if (watch.seen) co_return EndOfStream{};
        co_return detail::classify(ws, ec, std::nullopt);
    }
    co_return detail::classify(ws, ec, watch.seen);
}

// A strict read under a deadline; nullopt when the deadline passed first. A
// message that is complete when the two meet is taken: the read's outcome is
// looked at before the timer's.
template <class Ws>
asio::awaitable<std::optional<ReadOutcome>> read_message_before(Ws& ws, beast::flat_buffer& buffer,
                                                                std::chrono::steady_clock::duration timeout) {
    buffer.clear();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto now = std::chrono::steady_clock::now();
    if (timeout > std::chrono::steady_clock::time_point::max() - now) {
        timer.expires_at(std::chrono::steady_clock::time_point::max());  // unbounded in practice
    } else {
        timer.expires_at(now + timeout);
    }
    detail::ControlWatch<Ws> watch(ws, true);
    auto [order, read_ec, n, timer_ec] = co_await asio::experimental::make_parallel_group(
                                             ws.async_read(buffer, asio::deferred), timer.async_wait(asio::deferred))
                                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)n;
    (void)timer_ec;
    detail::acknowledge_now(beast::get_lowest_layer(ws));
    // The deadline came first and the read did not complete on its own.
    if (order[0] == 1 && read_ec && !watch.seen) co_return std::nullopt;
    co_return detail::classify(ws, read_ec, watch.seen);
}

// Sends one binary message and waits until it has been handed to the socket.
template <class Ws>
asio::awaitable<Result<void>> send_binary(Ws& ws, ByteView bytes) {
    ws.binary(true);
    auto [ec, n] =
        co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return ws_error(ec);
    co_return Result<void>{};
}

}  // namespace vondik::net
