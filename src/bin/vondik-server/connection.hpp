#pragma once
// One connection, from the first byte to an authenticated session.

#include <boost/beast/core/flat_buffer.hpp>
#include <string_view>

#include "crypto/noise.hpp"
#include "protocol/control.hpp"
#include "result.hpp"
#include "session.hpp"

namespace vondik::server {

// A bound on the WebSocket upgrade, which the authentication timeout does not
// cover: a peer that never finishes its request holds its task no longer.
inline constexpr std::chrono::seconds kUpgradeTimeout{10};

// Upgrade, encryption, login, reply; then the terminal session.
asio::awaitable<Result<void>> handle_client(tcp::socket socket, tcp::endpoint peer, SessionSettings settings);

// The server's side of the Noise handshake: waits for message 1 (at most
// `timeout` from now), answers with message 2, and returns the transport.
asio::awaitable<Result<crypto::TransportState>> establish_encryption(WsStream& ws, std::string_view e2ee_key,
                                                                     std::chrono::steady_clock::duration timeout);

// Writes the next handshake message (empty payload) and sends it.
asio::awaitable<Result<void>> send_handshake_message(WsStream& ws, crypto::HandshakeState& handshake);

// The next encrypted packet, decrypted, waited for at most `timeout`.
asio::awaitable<Result<crypto::Bytes>> recv_encrypted_packet(WsStream& ws, crypto::TransportState& transport,
                                                             std::chrono::steady_clock::duration timeout);

// Compares lengths first, then every byte in constant time; user names
// before passwords.
[[nodiscard]] bool credentials_match(std::string_view expected_user, std::string_view expected_password,
                                     std::string_view user, std::string_view password);

}  // namespace vondik::server
