#include "proxy_tunnel.hpp"

#include <openssl/evp.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>
#include <vector>

namespace vondik::dial {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using AnswerDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Text that is to go into a request line or a field value.
bool fits_in_request(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    return !text.empty();
}

// user:password in Base64 (RFC 7617, 2), wiped along the way.
SecretString basic_credentials(const ProxyUrl& proxy) {
    SecretString plain(proxy.username);
    plain.append(":");
    if (proxy.password) plain.append(proxy.password->view());
    std::vector<unsigned char> encoded(4 * ((plain.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(plain.view().data()),
                                  static_cast<int>(plain.size()));
    SecretString text(std::string_view(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n)));
    secure_wipe(encoded.data(), encoded.size());
    return text;
}

// A status line from the network, safe to print.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) c = '?';
    }
    return out;
}

// Waits for `op` until `deadline`: its result, or timed_out.
template <class Op>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> before(AnswerDeadline deadline, Op op) {
    if (!deadline) co_return co_await std::move(op);
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    auto first = co_await (std::move(op) || timer.async_wait(as_tuple(use_awaitable)));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return std::tuple{boost::system::error_code(beast::error::timeout), std::size_t{0}};
}

Error read_failure(const boost::system::error_code& ec, std::size_t have) {
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
        return Error::msg(have == 0 ? "the proxy closed the connection without answering"
                                    : "the proxy closed the connection in the middle of its answer");
    }
    return Error::from(ec).context("failed to read the proxy's answer");
}

// The answer's header, read up to its end and no further.
asio::awaitable<Result<std::string>> read_answer_header(tcp::socket& socket, AnswerDeadline deadline) {
    std::string header;
    std::array<char, 2048> chunk{};
    for (;;) {
        // What has arrived, left in the socket for now.
        auto [ec, n] = co_await before(
            deadline, socket.async_receive(asio::buffer(chunk), tcp::socket::message_peek, as_tuple(use_awaitable)));
        if (!ec && n == 0) ec = asio::error::eof;
        if (ec) co_return read_failure(ec, header.size());
        // The end of the header may straddle the bytes before and these.
        const std::size_t from = header.size() >= 3 ? header.size() - 3 : 0;
        const std::string seen = header.substr(from) + std::string(chunk.data(), n);
        const auto end = seen.find(kProxyHeaderEnd);
        const std::size_t take = end == std::string::npos ? n : end + kProxyHeaderEnd.size() - (header.size() - from);
        // Those bytes are there: the read takes them at once.
        auto [read_ec, got] =
            co_await asio::async_read(socket, asio::buffer(chunk.data(), take), as_tuple(use_awaitable));
        if (read_ec) co_return read_failure(read_ec, header.size());
        header.append(chunk.data(), got);
        const std::string_view start = std::string_view(header).substr(0, 5);
        if (std::string_view("HTTP/").substr(0, start.size()) != start) {
            co_return Error::msg("the proxy's answer is not HTTP");
        }
        if (end != std::string::npos) co_return header;
        if (header.size() > kMaxProxyAnswerHeader) co_return Error::msg("the proxy's answer has too long a header");
    }
}

}  // namespace

Result<SecretString> connect_request(const ProxyUrl& proxy, std::string_view destination) {
    if (!fits_in_request(destination)) return Error::msg("the destination cannot be named in a CONNECT request");
    SecretString request("CONNECT ");
    request.append(destination);
    request.append(" HTTP/1.1\r\nHost: ");
    request.append(destination);
    request.append("\r\n");
    if (proxy.has_credentials()) {
        if (proxy.username.find(':') != std::string::npos) {
            return Error::msg("a proxy user name cannot hold a colon (RFC 7617)");
        }
        request.append("Proxy-Authorization: Basic ");
        request.append(basic_credentials(proxy).view());
        request.append("\r\n");
    }
    request.append("\r\n");
    return request;
}

Result<void> tunnel_outcome(unsigned status, std::string_view status_line, const ProxyUrl& proxy,
                            std::string_view destination) {
    if (status >= 200 && status < 300) return Result<void>{};
    const std::string line = printable(status_line);
    // 407 is the proxy's "who are you?"; some proxies (tinyproxy) answer
    // wrong credentials with a 401 instead.
    const bool credentials = status == 407 || status == 401;
    if (credentials && !proxy.has_credentials()) {
        return Error::msg("the proxy asks for credentials (" + line +
                          "): give the user name in the proxy URL (http://USER@" + authority(proxy.host, proxy.port) +
                          ") and the password with --proxy-password-file or VONDIK_PROXY_PASSWORD (or the host "
                          "profile's proxy_password_file)");
    }
    if (credentials) {
        return Error::msg("the proxy refused the credentials of user " + proxy.username + " (" + line +
                          "): check the user name in the proxy URL and the password given with "
                          "--proxy-password-file, VONDIK_PROXY_PASSWORD or the host profile");
    }
    return Error::msg("the proxy refused the destination " + std::string(destination) + ": " + line);
}

asio::awaitable<Result<void>> open_tunnel(beast::tcp_stream& stream, const ProxyUrl& proxy,
                                          std::string_view destination, AnswerDeadline deadline) {
    auto request = connect_request(proxy, destination);
    if (!request) co_return std::move(request).error();
    if (deadline) stream.expires_at(*deadline);
    auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(request->view().data(), request->size()),
                                                          as_tuple(use_awaitable));
    (void)written;
    if (write_ec) co_return Error::from(write_ec).context("failed to send the CONNECT request");

    auto header = co_await read_answer_header(stream.socket(), deadline);
    if (!header) co_return std::move(header).error();
    co_return header_outcome(*header, proxy, destination);
}

Result<void> header_outcome(const std::string& header, const ProxyUrl& proxy, std::string_view destination) {
    // Beast reads the header; a 2xx answer to CONNECT has no body, and any
    // other's is not read.
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    boost::system::error_code ec;
    parser.put(asio::buffer(header), ec);
    if (ec || !parser.is_header_done()) {
        return Error::msg(ec ? ec.message() : "incomplete header").context("the proxy's answer is not HTTP");
    }
    return answer_outcome(parser.get().base(), proxy, destination);
}

Result<void> answer_outcome(const http::response_header<>& answer, const ProxyUrl& proxy,
                            std::string_view destination) {
    const std::string line = "HTTP/" + std::to_string(answer.version() / 10) + "." +
                             std::to_string(answer.version() % 10) + " " + std::to_string(answer.result_int()) + " " +
                             std::string(answer.reason());
    return tunnel_outcome(answer.result_int(), line, proxy, destination);
}

}  // namespace vondik::dial
