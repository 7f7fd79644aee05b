#pragma once
// What each connection's task owns: its own copies of the settings.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <string>

namespace vondik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using WsStream = websocket::stream<beast::tcp_stream>;

struct SessionSettings {
    std::string username;
    std::string password;
    std::string e2ee_key;  // the --e2ee-key value, or else the password
    std::string shell;
    std::chrono::steady_clock::duration auth_timeout;
};

// An address as text: 192.0.2.7:50000, or [2001:db8::7]:50000.
[[nodiscard]] std::string format_endpoint(const tcp::endpoint& ep);

}  // namespace vondik::server
