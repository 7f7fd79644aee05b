#pragma once
// The client's side of the transport: a ws:// or wss:// URL turned into an
// open WebSocket connection (TCP, TLS for wss, then the RFC 6455 upgrade).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dial/proxy_url.hpp"
#include "dial/trust.hpp"
#include "net/streams.hpp"
#include "result.hpp"

namespace vondik::dial {

namespace asio = boost::asio;

// An open connection. The TLS context (for wss://, an https:// proxy, or
// both) is declared first so that it outlives the stream that uses it.
struct ClientConnection {
    std::shared_ptr<asio::ssl::context> tls;
    std::variant<net::PlainWs, net::TlsWs> ws;
};

// What a URL names, as far as connecting goes.
struct Endpoint {
    bool tls = false;
    std::string host;         // without brackets for IPv6
    std::string port;         // the URL's, else 80 (ws) or 443 (wss)
    std::string host_header;  // host[:port] as in the URL
    std::string target;       // path and query, "/" when empty
};

// Parses a ws:// or wss:// URL; other schemes and malformed URLs fail.
[[nodiscard]] Result<Endpoint> parse_ws_url(std::string_view url);

// Resolves, connects to each address in turn, negotiates TLS for wss:// and
// upgrades. Every failure is "failed to connect URL" with the cause below it.
// Sets no socket options, and no timeout unless `limit` is given: then the
// connection's every read and write fails once `limit` has passed from now
// (from the TCP connect on, until the caller lifts it with
// get_lowest_layer(ws).expires_never()). With a `proxy`, the TCP
// connection goes to the proxy and the rest through the tunnel it opens
// (dial/proxy_tunnel.hpp; inside TLS with an https:// proxy,
// dial/proxy_over_tls.hpp), within the same `limit`.
[[nodiscard]] asio::awaitable<Result<ClientConnection>> connect(
    std::string url, TlsTrust roots, std::optional<std::chrono::steady_clock::duration> limit = std::nullopt,
    std::optional<ProxyUrl> proxy = std::nullopt);

}  // namespace vondik::dial
