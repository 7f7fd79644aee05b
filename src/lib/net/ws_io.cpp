#include "ws_io.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace vondik::net {

namespace detail {

void acknowledge_now(asio::ip::tcp::socket& socket) noexcept {
    if (!socket.is_open()) return;
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace detail

bool ended_without_closing_handshake(const boost::system::error_code& ec) noexcept {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::error::connection_reset ||
           ec == asio::ssl::error::stream_truncated;
}

Error ws_error(const boost::system::error_code& ec) {
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
        return Error::msg("connection closed without a closing handshake");
    }
    if (ec == asio::error::connection_reset) return Error::msg("connection reset without a closing handshake");
    return Error::msg(ec.message());
}

}  // namespace vondik::net
