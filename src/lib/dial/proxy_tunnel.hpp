#pragma once
// The tunnel through an HTTP proxy (RFC 9110, 9.3.6): on a connection to
// the proxy, `CONNECT host:port HTTP/1.1` with its Host field and, when the
// proxy URL carries credentials, `Proxy-Authorization: Basic` (RFC 7617).
// A 2xx answer opens the tunnel: from the end of the answer's header on,
// the connection carries the destination's bytes.
//
// It costs one round trip and no more: the request goes in one write, and
// the answer is read up to the end of its header and not a byte further
// (each read peeks, then takes only what belongs to the header), so the
// TLS or WebSocket layer above starts exactly where the destination's bytes
// start, whatever the proxy sent in the same segment.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "dial/proxy_url.hpp"
#include "result.hpp"
#include "secret.hpp"

namespace vondik::dial {

// The longest answer header taken from a proxy.
inline constexpr std::size_t kMaxProxyAnswerHeader = 16 * 1024;
// Where a proxy's answer header ends.
inline constexpr std::string_view kProxyHeaderEnd = "\r\n\r\n";

// The CONNECT request for `destination` (host:port), credentials included.
// A destination or user name that would break the request's syntax (a
// line break, a space; a colon in the user name) is refused.
[[nodiscard]] Result<SecretString> connect_request(const ProxyUrl& proxy, std::string_view destination);

// What the proxy's answer means: the tunnel stands (2xx), or an error with
// its status line that says what to do (407, or a 401: give credentials,
// or check the ones given).
[[nodiscard]] Result<void> tunnel_outcome(unsigned status, std::string_view status_line, const ProxyUrl& proxy,
                                          std::string_view destination);

// What a proxy's answer header, as Beast parsed it, means for the tunnel:
// success for a 2xx, else why the proxy refused (its status and reason).
[[nodiscard]] Result<void> answer_outcome(const boost::beast::http::response_header<>& answer, const ProxyUrl& proxy,
                                          std::string_view destination);

// The same for a proxy's whole answer header as text (up to its blank
// line): answer_outcome of the header once parsed, or why it is not HTTP.
[[nodiscard]] Result<void> header_outcome(const std::string& header, const ProxyUrl& proxy,
                                          std::string_view destination);

// Sends the request on `stream` (connected to the proxy) and reads the
// answer. Fails once `deadline` has passed.
[[nodiscard]] boost::asio::awaitable<Result<void>> open_tunnel(
    boost::beast::tcp_stream& stream, const ProxyUrl& proxy, std::string_view destination,
    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace vondik::dial
