#include "proxy_over_tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>

#include "dial/certificate_check.hpp"
#include "dial/proxy_tunnel.hpp"

namespace vondik::dial {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using TlsToProxy = net::ClientLink::TlsToProxy;

// How many bytes may still be read without reading past the end of the
// header: as many as the end still lacks, given how `header` ends.
std::size_t may_read(const std::string& header) {
    for (std::size_t have = kProxyHeaderEnd.size() - 1; have > 0; --have) {
        if (header.size() >= have && header.compare(header.size() - have, have, kProxyHeaderEnd.substr(0, have)) == 0) {
            return kProxyHeaderEnd.size() - have;
        }
    }
    return kProxyHeaderEnd.size();
}

bool ended(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset;
}

// The answer's header, read inside the TLS up to its end and no further.
// (TLS has decrypted a whole record by the first read: the reads after it
// take from memory.)
asio::awaitable<Result<std::string>> read_answer_header(TlsToProxy& tls) {
    std::string header;
    char chunk[kProxyHeaderEnd.size()];
    for (;;) {
        auto [ec, n] = co_await tls.async_read_some(asio::buffer(chunk, may_read(header)), as_tuple(use_awaitable));
        if (ended(ec)) {
            co_return Error::msg(header.empty() ? "the proxy closed the connection without answering"
                                                : "the proxy closed the connection in the middle of its answer");
        }
        if (ec) co_return Error::from(ec).context("failed to read the proxy's answer");
        header.append(chunk, n);
        const std::string_view start = std::string_view(header).substr(0, 5);
        if (std::string_view("HTTP/").substr(0, start.size()) != start) {
            co_return Error::msg("the proxy's answer is not HTTP");
        }
        if (header.ends_with(kProxyHeaderEnd)) co_return header;
        if (header.size() > kMaxProxyAnswerHeader) co_return Error::msg("the proxy's answer has too long a header");
    }
}

// The CONNECT exchange inside the proxy's TLS.
asio::awaitable<Result<void>> exchange(TlsToProxy& tls, const ProxyUrl& proxy, std::string_view destination) {
    auto request = connect_request(proxy, destination);
    if (!request) co_return std::move(request).error();
    auto [write_ec, written] =
        co_await asio::async_write(tls, asio::buffer(request->view().data(), request->size()), as_tuple(use_awaitable));
    (void)written;
    if (write_ec) co_return Error::from(write_ec).context("failed to send the CONNECT request");
    auto header = co_await read_answer_header(tls);
    if (!header) co_return std::move(header).error();
    co_return header_outcome(*header, proxy, destination);
}

}  // namespace

asio::awaitable<Result<void>> tunnel_over_tls(net::ClientLink& link, asio::ssl::context& context, const ProxyUrl& proxy,
                                              std::string_view destination,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (deadline) link.next_layer().expires_at(*deadline);
    auto& tls = link.start_tls(context);
    // The proxy's certificate must name the proxy. (Pins are the server's
    // keys, not the proxy's.)
    CertificateCheck check(proxy.host, {});
    if (auto r = check.install(tls.native_handle()); !r) co_return std::move(r).error();
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
    if (ec) co_return check.failure(ec.message()).context("failed TLS with the proxy");
    co_return co_await exchange(tls, proxy, destination);
}

}  // namespace vondik::dial
