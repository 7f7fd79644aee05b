#include "ws_io.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

namespace vondik::net {

Error ws_error(const boost::system::error_code& ec) {
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
        return Error::msg("connection closed without a closing handshake");
    }
    if (ec == asio::error::connection_reset) return Error::msg("connection reset without a closing handshake");
    return Error::msg(ec.message());
}

}  // namespace vondik::net
