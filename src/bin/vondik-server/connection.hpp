#pragma once
// One connection, from the first byte to an authenticated session: the
// upgrade, the credential policy and the hand-off to the terminal. The
// steps of the conversation themselves are the library's (net/).

#include <chrono>
#include <string_view>

#include "result.hpp"
#include "session.hpp"

namespace vondik::server {

// A bound on the WebSocket upgrade, which the authentication timeout does not
// cover: a peer that never finishes its request holds its task no longer.
inline constexpr std::chrono::seconds kUpgradeTimeout{10};

// How long a failed login (wrong credentials, or a handshake message 1 that
// does not decrypt under the key) waits before its answer and the end of the
// connection: it slows online guessing, and a user who types the password
// right never waits.
inline constexpr std::chrono::seconds kFailedLoginDelay{1};

// Upgrade, encryption, login, reply; then the terminal session.
asio::awaitable<Result<void>> handle_client(tcp::socket socket, tcp::endpoint peer, SharedSettings settings);

// Compares lengths first, then every byte in constant time; user names
// before passwords.
[[nodiscard]] bool credentials_match(std::string_view expected_user, std::string_view expected_password,
                                     std::string_view user, std::string_view password);

}  // namespace vondik::server
