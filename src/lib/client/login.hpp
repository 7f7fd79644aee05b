#pragma once
// The client's side of a session up to the authentication reply: Noise
// handshake as initiator, Login, and the Auth reply. Templates over the
// WebSocket stream, so plain and TLS connections share them.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <string>
#include <string_view>

#include "crypto/noise.hpp"
#include "crypto/packet.hpp"
#include "net/send_packet.hpp"
#include "net/ws_io.hpp"
#include "protocol/control.hpp"
#include "protocol/debug_text.hpp"
#include "result.hpp"

namespace vondik::client {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline crypto::ByteView bytes_of(const beast::flat_buffer& b) {
    return {static_cast<const std::uint8_t*>(b.cdata().data()), b.cdata().size()};
}

template <class Ws>
asio::awaitable<Result<void>> send_handshake_message(Ws& ws, crypto::ByteView message) {
    co_return co_await net::send_binary(ws, message);
}

// Handshake messages 1 and 2. There is no time limit on the reply.
template <class Ws>
asio::awaitable<Result<crypto::TransportState>> establish_encryption(Ws& ws, std::string_view e2ee_key) {
    auto handshake = crypto::build_initiator(e2ee_key);
    if (!handshake) co_return std::move(handshake).error();
    // -> psk, e
    auto first = handshake->write_message({});
    if (!first) co_return std::move(first).error();
    if (auto sent = co_await send_handshake_message(ws, *first); !sent) co_return std::move(sent).error();

    // <- e, ee (any payload is ignored)
    beast::flat_buffer buffer;
    const net::ReadOutcome outcome = co_await net::read_message(ws, buffer, true);
    if (std::holds_alternative<net::NotBinary>(outcome)) {
        co_return Error::msg("server did not send Noise handshake response");
    }
    if (std::holds_alternative<net::EndOfStream>(outcome)) {
        co_return Error::msg("server disconnected during encryption handshake");
    }
    if (auto* failure = std::get_if<net::ReadFailure>(&outcome)) co_return failure->error;
    if (auto payload = handshake->read_message(bytes_of(buffer)); !payload) co_return std::move(payload).error();

    auto transport = std::move(*handshake).into_transport();
    if (!transport) co_return std::move(transport).error().context("failed to enter encrypted transport mode");
    co_return std::move(*transport);
}

// Waits (without a limit) for the server's first packet; success only on a
// positive Auth.
template <class Ws>
asio::awaitable<Result<void>> await_auth(Ws& ws, crypto::TransportState& transport) {
    beast::flat_buffer buffer;
    const net::ReadOutcome outcome = co_await net::read_message(ws, buffer, true);
    if (std::holds_alternative<net::NotBinary>(outcome)) {
        co_return Error::msg("expected encrypted binary websocket frame");
    }
    if (std::holds_alternative<net::EndOfStream>(outcome)) co_return Error::msg("server disconnected");
    if (auto* failure = std::get_if<net::ReadFailure>(&outcome)) co_return failure->error;

    auto packet = crypto::decrypt(transport, bytes_of(buffer));
    if (!packet) co_return std::move(packet).error();
    auto decoded = crypto::decode_packet(*packet);
    if (!decoded) co_return std::move(decoded).error();
    if (decoded->kind != crypto::PacketKind::Control) co_return Error::msg("server did not send auth response");
    const std::string_view body(reinterpret_cast<const char*>(decoded->body.data()), decoded->body.size());
    auto reply = protocol::parse_server_control(body);
    if (!reply) co_return std::move(reply).error();
    if (const auto* auth = std::get_if<protocol::Auth>(&*reply)) {
        if (auth->ok) co_return Result<void>{};
        co_return Error::msg("authentication failed: " + auth->message);
    }
    co_return Error::msg("unexpected server response: " + protocol::describe(*reply));
}

struct Credentials {
    std::string username;
    std::string password;
    std::string e2ee_key;

    Credentials(std::string user, std::string pass, std::string key)
        : username(std::move(user)), password(std::move(pass)), e2ee_key(std::move(key)) {}
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials() {
        crypto::secure_wipe(password.data(), password.size());
        crypto::secure_wipe(e2ee_key.data(), e2ee_key.size());
    }
};

// Login with the given size, then the Auth reply.
template <class Ws>
asio::awaitable<Result<void>> send_login(Ws& ws, crypto::TransportState& transport, const Credentials& credentials,
                                         std::uint16_t cols, std::uint16_t rows) {
    // Named, not a temporary inside the co_await: GCC 12 destroys such
    // temporaries twice.
    protocol::ClientControl login = protocol::Login{credentials.username, credentials.password, cols, rows};
    auto sent = co_await net::send_encrypted_control(ws, transport, login);
    auto& password = std::get<protocol::Login>(login).password;
    crypto::secure_wipe(password.data(), password.size());
    co_return sent;
}

// The whole exchange after the upgrade: handshake, Login with the given
// size, and the Auth reply. Returns the transport state for the relay.
template <class Ws>
asio::awaitable<Result<crypto::TransportState>> log_in(Ws& ws, const Credentials& credentials, std::uint16_t cols,
                                                       std::uint16_t rows) {
    auto transport = co_await establish_encryption(ws, credentials.e2ee_key);
    if (!transport) co_return std::move(transport).error();
    if (auto sent = co_await send_login(ws, *transport, credentials, cols, rows); !sent) {
        co_return std::move(sent).error();
    }
    if (auto auth = co_await await_auth(ws, *transport); !auth) co_return std::move(auth).error();
    co_return std::move(*transport);
}

}  // namespace vondik::client
