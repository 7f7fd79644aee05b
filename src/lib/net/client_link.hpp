#pragma once
// The layer at the bottom of the client's streams: its TCP connection, and,
// through an https:// proxy, the TLS session with the proxy on it.
//
// Through such a proxy everything above (the server's TLS for wss://, the
// WebSocket itself for ws://) runs inside the proxy's TLS, in this process
// and on this connection: reads and writes go through the TLS session when
// there is one, straight to TCP otherwise. The layer below is the TCP
// stream either way, so what reaches for the lowest layer (its socket, its
// deadline, closing it) reaches the one connection there is.

#include <boost/asio/async_result.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>
#include <variant>

namespace vondik::net {

class ClientLink {
public:
    using next_layer_type = boost::beast::tcp_stream;
    using executor_type = next_layer_type::executor_type;
    using TlsToProxy = boost::beast::ssl_stream<next_layer_type>;

    // The TCP stream is made of `args` (an executor, say).
    template <class... Args>
    explicit ClientLink(Args&&... args) : link_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    [[nodiscard]] executor_type get_executor() noexcept {
        return std::visit([](auto& s) { return s.get_executor(); }, link_);
    }
    // The TCP stream, whether or not TLS with a proxy runs on it.
    [[nodiscard]] next_layer_type& next_layer() noexcept {
        if (auto* tls = std::get_if<1>(&link_)) return tls->next_layer();
        return std::get<0>(link_);
    }
    [[nodiscard]] const next_layer_type& next_layer() const noexcept {
        if (const auto* tls = std::get_if<1>(&link_)) return tls->next_layer();
        return std::get<0>(link_);
    }
    // What Asio's TLS stream asks of the layer under it: the socket.
    using lowest_layer_type = next_layer_type::socket_type;
    [[nodiscard]] lowest_layer_type& lowest_layer() noexcept { return next_layer().socket(); }
    [[nodiscard]] const lowest_layer_type& lowest_layer() const noexcept { return next_layer().socket(); }

    // From now on reads and writes go through TLS on the connected TCP
    // stream, under `context` (which must outlive this); the session is
    // returned for its handshake. Only once, before any other I/O.
    TlsToProxy& start_tls(boost::asio::ssl::context& context) {
        next_layer_type tcp = std::move(std::get<0>(link_));
        return link_.emplace<1>(std::move(tcp), context);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                if (auto* tls = std::get_if<1>(&link_)) {
                    tls->async_read_some(b, std::move(handler));
                } else {
                    std::get<0>(link_).async_read_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                if (auto* tls = std::get_if<1>(&link_)) {
                    tls->async_write_some(b, std::move(handler));
                } else {
                    std::get<0>(link_).async_write_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

private:
    std::variant<next_layer_type, TlsToProxy> link_;
};

}  // namespace vondik::net
