#pragma once
// The names the server's code uses for Asio, Beast and its WebSocket stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/streams.hpp"

namespace vondik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using WsStream = net::ServerWs;

}  // namespace vondik::server
