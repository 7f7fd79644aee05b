#include "connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <cstdlib>

#include "dial/certificate_check.hpp"
#include "dial/proxy_over_tls.hpp"
#include "dial/proxy_tunnel.hpp"
#include "net/socket_tuning.hpp"
#include "net/ws_io.hpp"

namespace vondik::dial {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const Endpoint& ep) {
    // An address needs no lookup; skipping it also spares the resolver's
    // background thread at start-up.
    boost::system::error_code bad;
    const auto address = asio::ip::make_address(ep.host, bad);
    const auto port = std::strtoul(ep.port.c_str(), nullptr, 10);
    if (!bad && port > 0 && port <= 65535) {
        co_return tcp::resolver::results_type::create(tcp::endpoint(address, static_cast<std::uint16_t>(port)), ep.host,
                                                      ep.port);
    }
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(ep.host, ep.port, as_tuple(use_awaitable));
    if (ec) co_return Error::msg(ec.message());
    if (results.empty()) co_return Error::msg("could not resolve to any address");
    co_return results;
}

using Limit = std::optional<std::chrono::steady_clock::duration>;

asio::awaitable<Result<void>> connect_tcp(beast::tcp_stream& stream, const Endpoint& ep, Limit limit) {
    const auto started = std::chrono::steady_clock::now();
    auto addresses = co_await resolve(ep);
    if (!addresses) co_return std::move(addresses).error();
    if (limit) stream.expires_at(started + *limit);
    // Each address in turn; the last failure is the one reported.
    auto [ec, reached] = co_await stream.async_connect(*addresses, as_tuple(use_awaitable));
    (void)reached;
    if (ec) co_return Error::msg(ec.message());
    net::tune_for_terminal(stream.socket());
    co_return Result<void>{};
}

using Proxy = std::optional<ProxyUrl>;
using TlsContext = std::shared_ptr<asio::ssl::context>;

// TCP to the proxy, and through the tunnel it opens to the destination; an
// https:// proxy's inside TLS with it, under `context`.
asio::awaitable<Result<void>> through_proxy(net::ClientLink& link, const Endpoint& ep, Limit limit,
                                            const ProxyUrl& proxy, asio::ssl::context* context) {
    const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
    const Endpoint hop{.tls = proxy.tls, .host = proxy.host, .port = proxy.port, .host_header = {}, .target = {}};
    const std::string destination = authority(ep.host, ep.port);
    auto reached = co_await connect_tcp(link.next_layer(), hop, limit);
    if (!reached) co_return std::move(reached).error().context("failed to reach the proxy " + describe(proxy));
    Result<void> tunnel;
    if (proxy.tls) {
        tunnel = co_await tunnel_over_tls(link, *context, proxy, destination, deadline);
    } else {
        tunnel = co_await open_tunnel(link.next_layer(), proxy, destination, deadline);
    }
    if (!tunnel) co_return std::move(tunnel).error().context("failed to open a tunnel through " + describe(proxy));
    co_return Result<void>{};
}

// The connection to the destination, directly or through the proxy.
asio::awaitable<Result<void>> reach(net::ClientLink& link, const Endpoint& ep, Limit limit, const Proxy& proxy,
                                    asio::ssl::context* context) {
    if (!proxy) {
        auto direct = co_await connect_tcp(link.next_layer(), ep, limit);
        co_return direct;
    }
    auto proxied = co_await through_proxy(link, ep, limit, *proxy, context);
    co_return proxied;
}

// The one TLS context, when anything on the way speaks TLS.
Result<TlsContext> context_for(const Endpoint& ep, const TlsTrust& roots, const Proxy& proxy) {
    if (!ep.tls && !(proxy && proxy->tls)) return TlsContext{};
    return make_tls_context(roots);
}

template <class Ws>
asio::awaitable<Result<void>> upgrade(Ws& ws, const Endpoint& ep) {
    // The client's defaults: no timeouts of its own, no extra headers, and
    // neither an extension nor a subprotocol offered, so a server that
    // accepts one is not speaking to us (RFC 6455, 4.1).
    websocket::response_type response;
    // A client masks what it sends, in a buffer of this size: each fill is
    // one write to the socket. Beast's default (4 KiB) split a command's
    // bulk packet (60 KiB) into fifteen writes and as many segments, which
    // the server then read one by one; a whole packet fits in this one.
    ws.write_buffer_bytes(net::kClientWriteBuffer);
    auto [ec] = co_await ws.async_handshake(response, ep.host_header, ep.target, as_tuple(use_awaitable));
    if (ec) co_return net::ws_error(ec);
    ws.next_layer().upgraded();
    if (response.count(beast::http::field::sec_websocket_extensions) > 0) {
        co_return Error::msg("the server accepted a WebSocket extension that was not offered");
    }
    if (response.count(beast::http::field::sec_websocket_protocol) > 0) {
        co_return Error::msg("the server accepted a WebSocket subprotocol that was not offered");
    }
    co_return Result<void>{};
}

asio::awaitable<Result<ClientConnection>> connect_plain(const Endpoint& ep, TlsContext ctx, Limit limit,
                                                        const Proxy& proxy) {
    net::PlainWs ws(co_await asio::this_coro::executor);
    // Each read asks for what the buffer has room for (at least 512 bytes),
    // so give it the room at once.
    auto& buffered = ws.next_layer().next_layer();
    buffered.capacity(net::kPlainReadBuffer);
    buffered.buffer().reserve(net::kPlainReadBuffer);
    if (auto r = co_await reach(buffered.next_layer(), ep, limit, proxy, ctx.get()); !r) co_return std::move(r).error();
    if (auto r = co_await upgrade(ws, ep); !r) co_return std::move(r).error();
    co_return ClientConnection{std::move(ctx), std::move(ws)};
}

asio::awaitable<Result<ClientConnection>> connect_tls(const Endpoint& ep, TlsContext ctx, const TlsTrust& roots,
                                                      Limit limit, const Proxy& proxy) {
    net::TlsWs ws(co_await asio::this_coro::executor, *ctx);
    if (auto r = co_await reach(ws.next_layer().next_layer().next_layer(), ep, limit, proxy, ctx.get()); !r) {
        co_return std::move(r).error();
    }

    auto& tls = ws.next_layer().next_layer();
    SSL* ssl = tls.native_handle();
    CertificateCheck check(ep.host, roots.pins);
    if (auto r = check.install(ssl); !r) co_return std::move(r).error();
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
    if (ec) co_return check.failure(ec.message());
    if (auto r = check.after_handshake(ssl); !r) co_return std::move(r).error();
    if (auto r = co_await upgrade(ws, ep); !r) co_return std::move(r).error();
    co_return ClientConnection{std::move(ctx), std::move(ws)};
}

}  // namespace

Result<Endpoint> parse_ws_url(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return Error::msg(parsed.error().message()).context("invalid URL");
    const boost::urls::url_view& url = *parsed;
    Endpoint ep;
    if (url.scheme_id() == boost::urls::scheme::ws) {
        ep.tls = false;
    } else if (url.scheme_id() == boost::urls::scheme::wss) {
        ep.tls = true;
    } else {
        return Error::msg("unsupported URL scheme `" + std::string(url.scheme()) + "`: expected ws or wss");
    }
    if (!url.has_authority() || url.encoded_host().empty()) return Error::msg("URL has no host");
    if (url.host_type() == boost::urls::host_type::ipv6) {
        ep.host = std::string(url.encoded_host_address());
    } else {
        ep.host = url.host();  // percent-decoded
    }
    ep.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : (ep.tls ? "443" : "80");
    ep.host_header = std::string(url.encoded_host_and_port());
    ep.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) ep.target += "?" + std::string(url.encoded_query());
    return ep;
}

asio::awaitable<Result<ClientConnection>> connect(std::string url, TlsTrust roots, Limit limit, Proxy proxy) {
    const std::string failed = "failed to connect " + url;
    auto ep = parse_ws_url(url);
    if (!ep) co_return std::move(ep).error().context(failed);
    auto ctx = context_for(*ep, roots, proxy);
    if (!ctx) co_return std::move(ctx).error().context(failed);
    if (ep->tls) {
        auto conn = co_await connect_tls(*ep, std::move(*ctx), roots, limit, proxy);
        if (!conn) co_return std::move(conn).error().context(failed);
        co_return std::move(*conn);
    }
    auto conn = co_await connect_plain(*ep, std::move(*ctx), limit, proxy);
    if (!conn) co_return std::move(conn).error().context(failed);
    co_return std::move(*conn);
}

}  // namespace vondik::dial
