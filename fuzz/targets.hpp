#pragma once
// Fuzz targets: everything a peer can put in front of a parser. This code
// must never crash, for any kind of input; a message that parses must
// survive writing and reading again unchanged.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vondik::fuzz {

// Both control-message readers on the bytes as JSON text.
void control_json(const std::uint8_t* data, std::size_t size);
// The bytes as an encrypted message and as a packet.
void packet(const std::uint8_t* data, std::size_t size);

// The server's way in, up to the login, in memory: the bytes up to the first
// blank line are the upgrade request (from a trusted proxy, so its
// forwarding headers count); the next byte picks what follows the 101:
//   0   the rest as raw bytes (WebSocket frames, handshake message 1)
//   1   a valid handshake message 1, then the rest as raw bytes
//   2   a valid handshake message 1, then the rest as the plaintext of the
//       packet that carries the login, encrypted and framed
// and the peer then closes its end. Whatever the bytes, the server's task
// must end on its own (no timer needed) with a result.
void pre_login(const std::uint8_t* data, std::size_t size);

// What pre_login saw, for the tests that replay its corpus.
struct PreLoginOutcome {
    bool logged_in = false;
    bool refused = false;  // turned away under a penalty
    std::string error;     // when not logged in
    // What the server wrote after its 101 response and, where the harness
    // completed the handshake, after message 2.
    std::string sent_later;
};
PreLoginOutcome run_pre_login(const std::uint8_t* data, std::size_t size);

// The credentials and key the in-memory server expects, so a seed can log in.
inline constexpr const char* kPreLoginUser = "admin";
inline constexpr const char* kPreLoginPassword = "pw";
inline constexpr const char* kPreLoginKey = "key";
// A forwarded address that is under a penalty: its requests are refused.
inline constexpr const char* kPenalizedAddress = "192.0.2.66";

}  // namespace vondik::fuzz
