#pragma once
// What every connection's task shares: the server's settings, built once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "net/streams.hpp"
#include "secret.hpp"

namespace vondik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using WsStream = net::ServerWs;

struct SessionSettings {
    std::string username;
    SecretString password;
    SecretString e2ee_key;  // the --e2ee-key value, or else the password
    std::string shell;
    std::chrono::steady_clock::duration auth_timeout;
};

// One copy for all sessions: no task holds a copy of the secrets of its own.
using SharedSettings = std::shared_ptr<const SessionSettings>;

// An address as text: 192.0.2.7:50000, or [2001:db8::7]:50000.
[[nodiscard]] std::string format_endpoint(const tcp::endpoint& ep);

}  // namespace vondik::server
