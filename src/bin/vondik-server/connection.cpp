#include "connection.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "crypto/packet.hpp"
#include "logging.hpp"
#include "net/send_packet.hpp"
#include "net/ws_io.hpp"
#include "protocol/debug_text.hpp"
#include "terminal.hpp"

namespace vondik::server {
namespace {

using asio::as_tuple;
using asio::use_awaitable;
namespace http = beast::http;

crypto::ByteView bytes_of(const beast::flat_buffer& b) {
    return {static_cast<const std::uint8_t*>(b.cdata().data()), b.cdata().size()};
}

crypto::ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The RFC 6455 opening handshake, server side. The request is read here so
// that bytes the client sent behind it (before our 101) make it fail.
asio::awaitable<Result<void>> upgrade(WsStream& ws) {
    auto& stream = ws.next_layer();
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
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.read_message_max(net::kMaxIncomingMessage);
    ws.auto_fragment(false);
    auto [aec] = co_await ws.async_accept(parser.get(), as_tuple(use_awaitable));
    stream.expires_never();
    if (aec) co_return net::ws_error(aec);
    co_return Result<void>{};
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

asio::awaitable<Result<void>> send_handshake_message(WsStream& ws, crypto::HandshakeState& handshake) {
    auto message = handshake.write_message({});
    if (!message) co_return std::move(message).error();
    co_return co_await net::send_binary(ws, *message);
}

asio::awaitable<Result<crypto::TransportState>> establish_encryption(WsStream& ws, std::string_view e2ee_key,
                                                                     std::chrono::steady_clock::duration timeout) {
    auto handshake = crypto::build_responder(e2ee_key);
    if (!handshake) co_return std::move(handshake).error();

    beast::flat_buffer buffer;
    auto outcome = co_await net::read_message_before(ws, buffer, timeout);
    if (!outcome) co_return Error::msg("encryption handshake timed out");
    if (std::holds_alternative<net::NotBinary>(*outcome)) {
        co_return Error::msg("first websocket message must be Noise handshake");
    }
    if (std::holds_alternative<net::EndOfStream>(*outcome)) {
        co_return Error::msg("client disconnected during encryption handshake");
    }
    if (auto* failure = std::get_if<net::ReadFailure>(&*outcome)) co_return std::move(failure->error);

    // -> psk, e (any payload is ignored)
    if (auto payload = handshake->read_message(bytes_of(buffer)); !payload) co_return std::move(payload).error();
    // <- e, ee
    if (auto sent = co_await send_handshake_message(ws, *handshake); !sent) co_return std::move(sent).error();

    auto transport = std::move(*handshake).into_transport();
    if (!transport) co_return std::move(transport).error().context("failed to enter encrypted transport mode");
    co_return std::move(*transport);
}

asio::awaitable<Result<crypto::Bytes>> recv_encrypted_packet(WsStream& ws, crypto::TransportState& transport,
                                                             std::chrono::steady_clock::duration timeout) {
    beast::flat_buffer buffer;
    auto outcome = co_await net::read_message_before(ws, buffer, timeout);
    if (!outcome) co_return Error::msg("timed out waiting for encrypted packet");
    if (std::holds_alternative<net::NotBinary>(*outcome)) co_return Error::msg("expected encrypted binary websocket frame");
    if (std::holds_alternative<net::EndOfStream>(*outcome)) co_return Error::msg("client disconnected");
    if (auto* failure = std::get_if<net::ReadFailure>(&*outcome)) co_return std::move(failure->error);
    co_return crypto::decrypt(transport, bytes_of(buffer));
}

asio::awaitable<Result<void>> handle_client(tcp::socket socket, tcp::endpoint peer, SessionSettings settings) {
    WsStream ws(std::move(socket));

    // 1. WebSocket upgrade, under its own fixed bound.
    if (auto up = co_await upgrade(ws); !up) {
        co_return std::move(up).error().context("failed websocket handshake from " + format_endpoint(peer));
    }

    // 2. Noise handshake; the first deadline starts now.
    auto transport = co_await establish_encryption(ws, settings.e2ee_key, settings.auth_timeout);
    if (!transport) co_return std::move(transport).error();

    // 3. The login, under a second, fresh deadline.
    auto packet = co_await recv_encrypted_packet(ws, *transport, settings.auth_timeout);
    if (!packet) co_return std::move(packet).error();

    // 4.-5. It must be a control packet holding a Login.
    auto decoded = crypto::decode_packet(*packet);
    if (!decoded) co_return std::move(decoded).error();
    if (decoded->kind != crypto::PacketKind::Control) {
        co_return Error::msg("first encrypted packet must be login control");
    }
    const std::string_view body(reinterpret_cast<const char*>(decoded->body.data()), decoded->body.size());
    auto control = protocol::parse_client_control(body);
    if (!control) co_return std::move(control).error();
    auto* login = std::get_if<protocol::Login>(&*control);
    if (login == nullptr) co_return Error::msg("first control message was not login");

    // 6.-7. A wrong user name or password gets the negative reply, then the
    // connection is dropped without a close frame.
    if (!credentials_match(settings.username, settings.password, login->username, login->password)) {
        // Named, not a temporary inside the co_await: GCC 12 destroys such
        // temporaries twice.
        const protocol::ServerControl refusal = protocol::Auth{false, "invalid username or password"};
        auto sent = co_await net::send_encrypted_control(ws, *transport, refusal);
        if (!sent) co_return std::move(sent).error();
        co_return Error::msg("authentication failed for user " + protocol::debug_quoted(login->username));
    }

    // 8. Accepted.
    const protocol::ServerControl welcome = protocol::Auth{true, "authenticated"};
    if (auto sent = co_await net::send_encrypted_control(ws, *transport, welcome); !sent) {
        co_return std::move(sent).error();
    }
    log::event(log::Level::Info, "authenticated",
               {{"peer", format_endpoint(peer)}, {"user", login->username}, {"shell", settings.shell}});

    // The login's copy of the password is not needed any more.
    crypto::secure_wipe(login->password.data(), login->password.size());
    co_return co_await run_terminal(std::move(ws), std::move(*transport), std::move(settings.shell), login->cols,
                                    login->rows);
}

}  // namespace vondik::server
