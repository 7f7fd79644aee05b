#pragma once
// The SOCKS front of a dynamic forward (-D) on one accepted connection:
// forward::SocksServer's conversation on the socket. read_request reads
// the greeting and the request, answering the method negotiation, and
// returns where the client asks to go; the caller opens the connection
// and then answers: answer_opened (the success reply; the socket is the
// caller's for the relay) or answer_refused (the reply for why, then the
// socket is closed).
//
// Bounded: the client has kSocksRequestTime to send its whole request, and
// is read at most kSocksReadSize bytes at a time (SocksServer judges a
// request within a few hundred bytes). A malformed request gets the reply
// SocksServer gives and the socket is closed; the failure comes back with
// its reason, for the log.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

#include "bytes.hpp"
#include "forward/socks.hpp"
#include "protocol/forward_control.hpp"
#include "result.hpp"

namespace vondik::forward_io {

inline constexpr std::chrono::steady_clock::duration kSocksRequestTime = std::chrono::seconds(30);
inline constexpr std::size_t kSocksReadSize = 512;

struct SocksRequest {
    forward::SocksServer::Target target;
    forward::SocksVersion version = forward::SocksVersion::Socks5;
    // What the client sent after its request: the first bytes for the target.
    Bytes leftover;
};

class SocksFront {
public:
    explicit SocksFront(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    [[nodiscard]] boost::asio::awaitable<Result<SocksRequest>> read_request(
        std::chrono::steady_clock::duration limit = kSocksRequestTime);

    // The success reply, with the address the connection to the target was
    // made from when it is known; then the socket, the caller's.
    [[nodiscard]] boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> answer_opened(
        std::optional<forward::SocksServer::Bound> bound = std::nullopt);
    // The refusal for `why` (as the connection's opener told it), then the
    // socket is closed.
    [[nodiscard]] boost::asio::awaitable<Result<void>> answer_refused(protocol::RefusalCause why);

private:
    [[nodiscard]] boost::asio::awaitable<Result<SocksRequest>> converse();
    [[nodiscard]] boost::asio::awaitable<Result<void>> write_reply(ByteView reply);
    void close_socket();

    boost::asio::ip::tcp::socket socket_;
    forward::SocksServer server_;
};

// The SOCKS reply for why an open failed: Denied, not allowed;
// Unreachable, host unreachable; Refused, connection refused; TimedOut,
// TTL expired (SOCKS 5's nearest); else a general failure.
[[nodiscard]] forward::SocksServer::Refusal socks_refusal(protocol::RefusalCause why);

// An endpoint as the success reply reports it.
[[nodiscard]] forward::SocksServer::Bound socks_bound(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vondik::forward_io
