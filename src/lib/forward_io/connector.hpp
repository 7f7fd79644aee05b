#pragma once
// The outbound connection of a forwarding: to a target named by host text
// (a name, an IPv4 or IPv6 address) and port, as the peer or the user gave
// it.
//
// The name is resolved without holding the event loop, and each address
// tried in the order getaddrinfo gives them (IPv6 and IPv4 as the system
// prefers); the last failure is the one reported. The whole (resolution
// and every attempt) has one time limit. The socket has TCP_NODELAY: a
// forwarded interactive protocol's small writes go out at once.
//
// A failure comes back as a value: why, as a kind (told on to the peer as
// the refusal's cause, refusal_cause), and the user's text, "cannot
// connect to db.internal:5432: Connection refused".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include "protocol/forward_control.hpp"

namespace vondik::forward_io {

// Why a connection to a target was not made.
enum class ConnectFailure {
    Unresolved,   // the name has no address (or the lookup failed)
    Unreachable,  // no route to the network or host
    Refused,      // nobody listens there
    TimedOut,     // the time limit, or the system's own
    Failed,       // anything else
};

struct ConnectFailed {
    ConnectFailure failure = ConnectFailure::Failed;
    std::string message;
    bool operator==(const ConnectFailed&) const = default;
};

using Connected = std::variant<boost::asio::ip::tcp::socket, ConnectFailed>;

inline constexpr std::chrono::steady_clock::duration kConnectTimeout = std::chrono::seconds(10);

[[nodiscard]] boost::asio::awaitable<Connected> connect_to(boost::asio::any_io_executor executor,
                                                           std::string host, std::uint16_t port,
                                                           std::chrono::steady_clock::duration timeout = kConnectTimeout);

// What a system error from connect() means among the kinds above.
[[nodiscard]] ConnectFailure connect_failure_of(const boost::system::error_code& ec);

// The cause a refusal tells the peer: a name that does not resolve is
// unreachable, as a host without a route.
[[nodiscard]] protocol::RefusalCause refusal_cause(ConnectFailure failure);

std::ostream& operator<<(std::ostream& out, ConnectFailure failure);

}  // namespace vondik::forward_io
