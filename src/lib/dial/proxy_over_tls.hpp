#pragma once
// An https:// proxy: the client speaks TLS to the proxy itself (verified
// with the client's one TLS context, against the proxy's name; the pins are
// the server's keys, not the proxy's), and sends its CONNECT inside that
// TLS. The tunnel then carries the connection's own bytes (the server's
// TLS for wss://, the WebSocket for ws://) inside the proxy's TLS, on the
// same connection: net::ClientLink is the layer that does so.
//
// As over a plain tunnel, the answer is read up to the end of its header
// and not a byte further (no read asks for more than the header's end may
// still need), so the layer above starts exactly where the destination's
// bytes start.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "dial/proxy_url.hpp"
#include "net/client_link.hpp"
#include "result.hpp"

namespace vondik::dial {

// With `link`'s TCP stream connected to the proxy: the TLS handshake with
// the proxy under `context`, and the CONNECT exchange for `destination`
// (host:port). Fails once `deadline` has passed. The errors say which step
// failed.
[[nodiscard]] boost::asio::awaitable<Result<void>> tunnel_over_tls(
    net::ClientLink& link, boost::asio::ssl::context& context, const ProxyUrl& proxy, std::string_view destination,
    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace vondik::dial
