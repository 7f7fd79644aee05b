#include "proxy_over_tls.hpp"

#include "certificate_check.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "net/proxy_tunnel.hpp"
#include "net/socket_tuning.hpp"

namespace vondik::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using TlsToProxy = beast::ssl_stream<beast::tcp_stream>;

constexpr std::size_t kRelayChunk = 65536;

// Both ends of the relay, the context first so that it outlives the TLS
// stream; and what the proxy sent after its answer, not yet passed on.
struct Relay {
    asio::ssl::context context{asio::ssl::context::tls_client};
    std::optional<TlsToProxy> proxy;
    std::optional<tcp::socket> inner;
    beast::flat_buffer surplus;
};

// TLS 1.2 and 1.3, the given roots (and the machine's store when asked
// for), the peer verified.
Result<void> set_up(asio::ssl::context& context, const TlsTrust& roots) {
    boost::system::error_code ec;
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1,
                        ec);
    if (!ec) context.add_certificate_authority(asio::buffer(roots.pem.data(), roots.pem.size()), ec);
    if (!ec && roots.system_roots) context.set_default_verify_paths(ec);
    if (!ec) context.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return Error::msg(ec.message()).context("failed to set up TLS with the proxy");
    return Result<void>{};
}

// The CONNECT exchange inside the proxy's TLS. Beast reads the answer's
// header; whatever came after it stays in `surplus`.
asio::awaitable<Result<void>> exchange(TlsToProxy& tls, beast::flat_buffer& surplus, const ProxyUrl& proxy,
                                       std::string_view destination) {
    auto request = connect_request(proxy, destination);
    if (!request) co_return std::move(request).error();
    auto [write_ec, written] =
        co_await asio::async_write(tls, asio::buffer(request->view().data(), request->size()), as_tuple(use_awaitable));
    (void)written;
    if (write_ec) co_return Error::from(write_ec).context("failed to send the CONNECT request");
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    parser.header_limit(static_cast<std::uint32_t>(kMaxProxyAnswerHeader));
    auto [ec, n] = co_await http::async_read_header(tls, surplus, parser, as_tuple(use_awaitable));
    (void)n;
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        co_return Error::msg("the proxy closed the connection without answering");
    }
    if (ec.category() == http::make_error_code(http::error::bad_version).category()) {  // Beast's HTTP errors
        co_return Error::msg(ec.message()).context("the proxy's answer is not HTTP");
    }
    if (ec) co_return Error::from(ec).context("failed to read the proxy's answer");
    co_return answer_outcome(parser.get().base(), proxy, destination);
}

// `stream` connected to a fresh listener on loopback; the accepted end.
asio::awaitable<Result<tcp::socket>> loopback_pair(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(stream.get_executor());
    const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
    acceptor.open(any_port.protocol(), ec);
    if (!ec) acceptor.bind(any_port, ec);
    if (!ec) acceptor.listen(1, ec);
    const tcp::endpoint listening = ec ? tcp::endpoint{} : acceptor.local_endpoint(ec);
    if (ec) co_return Error::from(ec).context("failed to listen on loopback for the relay");
    auto [connect_ec] = co_await stream.async_connect(listening, as_tuple(use_awaitable));
    if (connect_ec) co_return Error::from(connect_ec).context("failed to connect to the relay");
    auto [accept_ec, inner] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (accept_ec) co_return Error::from(accept_ec).context("failed to accept the relay's connection");
    // Only this process's own connection is spliced onto the tunnel: one
    // that another local program raced to the port with is not.
    boost::system::error_code a, b;
    if (inner.remote_endpoint(a) != stream.socket().local_endpoint(b) || a || b) {
        co_return Error::msg("another program connected to the relay's port first");
    }
    tune_for_terminal(stream.socket());
    tune_for_terminal(inner);
    co_return std::move(inner);
}

// Copies what `from` reads to `to` until either fails or ends.
template <class From, class To>
asio::awaitable<void> pass_on(From& from, To& to) {
    std::vector<char> chunk(kRelayChunk);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
        if (ec) co_return;
        auto [write_ec, w] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), as_tuple(use_awaitable));
        (void)w;
        if (write_ec) co_return;
    }
}

// From the proxy to the caller: what came after the answer, then the rest.
asio::awaitable<void> to_caller(std::shared_ptr<Relay> relay) {
    if (relay->surplus.size() > 0) {
        auto [ec, n] = co_await asio::async_write(*relay->inner, relay->surplus.data(), as_tuple(use_awaitable));
        if (ec) co_return;
        relay->surplus.consume(n);
    }
    co_await pass_on(*relay->proxy, *relay->inner);
}

// From the caller to the proxy.
asio::awaitable<void> to_proxy(std::shared_ptr<Relay> relay) { co_await pass_on(*relay->inner, *relay->proxy); }

// Both directions until either ends (the caller closed its stream, or the
// proxy its connection); then both ends are closed, so the other side sees
// the end too.
asio::awaitable<void> run_relay(std::shared_ptr<Relay> relay) {
    co_await (to_caller(relay) || to_proxy(relay));
    boost::system::error_code ignored;
    relay->inner->shutdown(tcp::socket::shutdown_both, ignored);
    relay->inner->close(ignored);
    beast::get_lowest_layer(*relay->proxy).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*relay->proxy).close();
}

}  // namespace

asio::awaitable<Result<void>> tunnel_over_tls(beast::tcp_stream to_proxy, beast::tcp_stream& stream,
                                              const ProxyUrl& proxy, std::string_view destination,
                                              const TlsTrust& roots,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto relay = std::make_shared<Relay>();
    if (auto r = set_up(relay->context, roots); !r) co_return std::move(r).error();
    relay->proxy.emplace(std::move(to_proxy), relay->context);
    auto& tls = *relay->proxy;
    if (deadline) {
        beast::get_lowest_layer(tls).expires_at(*deadline);
        stream.expires_at(*deadline);
    }
    // The proxy's certificate must name the proxy. (Pins are the server's
    // keys, not the proxy's.)
    CertificateCheck check(proxy.host, {});
    if (auto r = check.install(tls.native_handle()); !r) co_return std::move(r).error();
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
    if (ec) co_return check.failure(ec.message()).context("failed TLS with the proxy");
    if (auto r = co_await exchange(tls, relay->surplus, proxy, destination); !r) co_return std::move(r).error();

    auto inner = co_await loopback_pair(stream);
    if (!inner) co_return std::move(inner).error();
    relay->inner.emplace(std::move(*inner));
    // The relay lives as long as the tunnel; the caller's stream keeps its
    // deadline, the relay has none of its own.
    beast::get_lowest_layer(tls).expires_never();
    asio::co_spawn(stream.get_executor(), run_relay(std::move(relay)), asio::detached);
    co_return Result<void>{};
}

}  // namespace vondik::net
