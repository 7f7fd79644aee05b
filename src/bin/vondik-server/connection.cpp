#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "bytes.hpp"
#include "crypto/primitives.hpp"
#include "logging.hpp"
#include "net/handshake.hpp"
#include "net/login.hpp"
#include "net/ws_io.hpp"
#include "protocol/debug_text.hpp"
#include "terminal.hpp"

namespace vondik::server {
namespace {

using asio::as_tuple;
using asio::use_awaitable;
namespace http = beast::http;

// The RFC 6455 opening handshake, server side. The request is read here so
// that bytes the client sent behind it (before our 101) make it fail.
asio::awaitable<Result<void>> upgrade(WsStream& ws) {
    auto& stream = beast::get_lowest_layer(ws);
    stream.expires_after(kUpgradeTimeout);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    (void)n;
    if (ec) co_return net::ws_error(ec);
    if (buffer.size() != 0) co_return Error::msg("client sent data before the upgrade response");

    // The WebSocket layer has its own (unused) timeouts; the TCP deadline of
    // the upgrade must not cut the session later.
    ws.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.read_message_max(net::kMaxIncomingMessage);
    ws.auto_fragment(false);
    auto [aec] = co_await ws.async_accept(parser.get(), as_tuple(use_awaitable));
    stream.expires_never();
    if (aec) co_return net::ws_error(aec);
    ws.next_layer().upgraded();
    co_return Result<void>{};
}

// A failed login costs its source time: the answer and the end of the
// connection come only after a fixed pause, on a timer (no thread waits).
asio::awaitable<void> pause_after_failure() {
    asio::steady_timer timer(co_await asio::this_coro::executor, kFailedLoginDelay);
    co_await timer.async_wait(as_tuple(use_awaitable));
}

// The size the accepted client asked for.
struct Accepted {
    std::uint16_t cols;
    std::uint16_t rows;
};

// The Login, judged by the policy and answered. A wrong user name or
// password gets the negative reply, then the connection is dropped without a
// close frame. The Login, password and all, is gone when this returns.
asio::awaitable<Result<Accepted>> authenticate(WsStream& ws, crypto::TransportState& transport,
                                               const SessionSettings& settings, const tcp::endpoint& peer) {
    auto login = co_await net::receive_login(ws, transport, settings.auth_timeout);
    if (!login) co_return std::move(login).error();
    const bool accepted =
        credentials_match(settings.username, settings.password.view(), login->username, login->password.view());
    if (!accepted) co_await pause_after_failure();
    if (auto sent = co_await net::send_auth(ws, transport, accepted); !sent) co_return std::move(sent).error();
    if (!accepted) co_return Error::msg("authentication failed for user " + protocol::debug_quoted(login->username));
    log::event(log::Level::Info, "authenticated",
               {{"peer", format_endpoint(peer)}, {"user", login->username}, {"shell", settings.shell}});
    co_return Accepted{login->cols, login->rows};
}

}  // namespace

std::string format_endpoint(const tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

bool credentials_match(std::string_view expected_user, std::string_view expected_password, std::string_view user,
                       std::string_view password) {
    if (!crypto::constant_time_equal(bytes_of(expected_user), bytes_of(user))) return false;
    return crypto::constant_time_equal(bytes_of(expected_password), bytes_of(password));
}

asio::awaitable<Result<void>> handle_client(tcp::socket socket, tcp::endpoint peer, SharedSettings settings) {
    WsStream ws(std::move(socket));

    // The upgrade, under its own fixed bound.
    if (auto up = co_await upgrade(ws); !up) {
        co_return std::move(up).error().context("failed websocket handshake from " + format_endpoint(peer));
    }

    // Encryption; the first deadline starts now.
    auto transport =
        co_await net::establish_encryption_as_responder(ws, settings->e2ee_key.view(), settings->auth_timeout);
    if (!transport) {
        // A wrong key is a failed guess when the password is the key.
        if (net::is_wrong_key(transport.error())) co_await pause_after_failure();
        co_return std::move(transport).error();
    }

    // The login, under a second, fresh deadline.
    auto accepted = co_await authenticate(ws, *transport, *settings, peer);
    if (!accepted) co_return std::move(accepted).error();

    co_return co_await run_terminal(std::move(ws), std::move(*transport), settings->shell, accepted->cols,
                                    accepted->rows);
}

}  // namespace vondik::server
