#pragma once
// An https:// proxy: the client speaks TLS to the proxy itself (verified
// with the same roots as wss://, against the proxy's name), and sends its
// CONNECT inside that TLS. The tunnel then carries the connection's own
// bytes (TLS to the server, for wss://) inside the proxy's TLS.
//
// The WebSocket streams stay the same types as over a plain tunnel: this
// process relays between the proxy's TLS and a loopback TCP connection
// made for the purpose, and the caller's stream is that connection's other
// end. The relay runs on the caller's executor until either side ends, and
// then closes both. Bytes the proxy sent after its answer's header are the
// first the caller reads.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "net/connect.hpp"
#include "net/proxy_url.hpp"
#include "result.hpp"

namespace vondik::net {

// With `to_proxy` connected to the proxy: the TLS handshake (certificates
// checked against `roots`, what wss:// trusts but its pins),
// the CONNECT exchange for `destination` (host:port), and `stream`
// connected to the relay. Fails once `deadline` has passed. The errors say
// which step failed.
[[nodiscard]] boost::asio::awaitable<Result<void>> tunnel_over_tls(
    boost::beast::tcp_stream to_proxy, boost::beast::tcp_stream& stream, const ProxyUrl& proxy,
    std::string_view destination, const TlsTrust& roots, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace vondik::net
