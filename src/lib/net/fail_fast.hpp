#pragma once
// The layer under every WebSocket stream of ours: a violation ends the
// connection at once.
//
// When Beast finds a frame that breaks the framing rules (unmasked, a
// reserved opcode or bit, a continuation without a start, a bad close
// payload, text that is not UTF-8), it writes a close frame and then waits,
// inside the read, for the peer's half of the closing handshake. The
// conversation sends no close frame on a violation and waits for nothing, so
// this layer
//
//   - lets a close frame through only as the answer to the peer's own close
//     frame (peer_sent_close()); any other is dropped unsent, and
//   - tears the connection down by closing the socket at once,
//
// and the read ends at once with the violation as its error. It finds close
// frames by following the frame headers of everything written through it, so
// a payload byte that looks like a close frame's first byte is never taken
// for one.
//
// It also notes when bytes last went each way, for the keep-alive: any byte
// from the peer shows that the connection is alive, even a message that is
// still arriving.

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vondik::net {

// Follows the frames written on one connection, header by header.
class OutgoingFrames {
public:
    // True when the next byte written starts a frame.
    [[nodiscard]] bool at_frame_start() const noexcept { return payload_left_ == 0 && header_have_ == 0; }
    // Advances over bytes that were written.
    void advance(const std::uint8_t* bytes, std::size_t n) noexcept;

private:
    std::array<std::uint8_t, 14> header_{};
    std::size_t header_have_ = 0;
    std::uint64_t payload_left_ = 0;
};

// A close frame that nothing asked for: dropped. The first byte of a frame
// holds its opcode; 8 is close.
[[nodiscard]] constexpr bool is_close_frame_start(std::uint8_t first) noexcept { return (first & 0x0F) == 0x8; }

template <class NextLayer>
class FailFast {
public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    template <class... Args>
    explicit FailFast(Args&&... args) : next_(std::forward<Args>(args)...) {}

    [[nodiscard]] executor_type get_executor() noexcept { return next_.get_executor(); }
    [[nodiscard]] NextLayer& next_layer() noexcept { return next_; }
    [[nodiscard]] const NextLayer& next_layer() const noexcept { return next_; }

    // The upgrade is complete: from now on every byte written is part of a
    // frame. (Until then the bytes are the HTTP request or response.)
    void upgraded() noexcept { upgraded_ = true; }
    // The peer has sent a close frame: the next close frame written answers
    // it and goes out.
    void peer_sent_close() noexcept { close_answers_peer_ = true; }

    // When bytes last arrived from the peer, and last went out to it (the
    // time the stream was made, until then).
    [[nodiscard]] std::chrono::steady_clock::time_point last_received() const noexcept { return received_at_; }
    [[nodiscard]] std::chrono::steady_clock::time_point last_sent() const noexcept { return sent_at_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, next_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteOp<ConstBuffers>{*this, buffers}, token, next_);
    }

private:
    template <class MutableBuffers>
    struct ReadOp {
        FailFast& stream;
        MutableBuffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                stream.next_.async_read_some(buffers, std::move(self));
                return;
            }
            if (n > 0) stream.received_at_ = std::chrono::steady_clock::now();
            self.complete(ec, n);
        }
    };

    template <class ConstBuffers>
    struct WriteOp {
        FailFast& stream;
        ConstBuffers buffers;
        enum class State { Starting, Writing, Dropped } state = State::Starting;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (state) {
            case State::Starting:
                if (stream.drops_next(buffers)) {
                    state = State::Dropped;
                    const std::size_t all = boost::asio::buffer_size(buffers);
                    boost::asio::post(stream.get_executor(),
                                      boost::asio::append(std::move(self), boost::system::error_code{}, all));
                    return;
                }
                state = State::Writing;
                stream.next_.async_write_some(buffers, std::move(self));
                return;
            case State::Writing:
                if (stream.upgraded_) stream.advance(buffers, n);
                if (n > 0) stream.sent_at_ = std::chrono::steady_clock::now();
                break;
            case State::Dropped: break;
            }
            self.complete(ec, n);
        }
    };

    // Whether the write about to start is a close frame nothing asked for.
    template <class ConstBuffers>
    bool drops_next(const ConstBuffers& buffers) const {
        if (!upgraded_ || close_answers_peer_ || !frames_.at_frame_start()) return false;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::const_buffer b = *it;
            if (b.size() > 0) return is_close_frame_start(*static_cast<const std::uint8_t*>(b.data()));
        }
        return false;
    }

    template <class ConstBuffers>
    void advance(const ConstBuffers& buffers, std::size_t n) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer b = *it;
            const std::size_t take = b.size() < n ? b.size() : n;
            frames_.advance(static_cast<const std::uint8_t*>(b.data()), take);
            n -= take;
        }
    }

    NextLayer next_;
    OutgoingFrames frames_;
    bool upgraded_ = false;
    bool close_answers_peer_ = false;
    std::chrono::steady_clock::time_point received_at_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point sent_at_ = received_at_;
};

// What the layers above need of the transport at the bottom: a TCP stream,
// or the in-memory stream that drives the server's way in without sockets
// (fuzzing), which has no socket.
template <class Lowest>
void close_now(Lowest& lowest) noexcept {
    if constexpr (requires { lowest.socket(); }) {
        boost::system::error_code ignored;
        lowest.socket().close(ignored);
    } else {
        lowest.close();
    }
}

// Stops receiving: a read in progress ends, writes still go out.
template <class Lowest>
void stop_receiving(Lowest& lowest) noexcept {
    if constexpr (requires { lowest.socket(); }) {
        boost::system::error_code ignored;
        lowest.socket().shutdown(boost::asio::socket_base::shutdown_receive, ignored);
    } else {
        lowest.close_remote();
    }
}

// Closes the connection at once, on every way a WebSocket stream ends.
template <class NextLayer>
void teardown(boost::beast::role_type, FailFast<NextLayer>& stream, boost::system::error_code& ec) {
    close_now(boost::beast::get_lowest_layer(stream));
    ec = {};
}

template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type, FailFast<NextLayer>& stream, Handler&& handler) {
    close_now(boost::beast::get_lowest_layer(stream));
    boost::asio::post(stream.get_executor(),
                      boost::asio::append(std::forward<Handler>(handler), boost::system::error_code{}));
}

}  // namespace vondik::net
