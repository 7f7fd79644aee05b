#pragma once
// The terminal phase of a session: the shell on a pseudo-terminal, relayed
// both ways until either side ends.

#include <cstdint>
#include <string>

#include "crypto/noise.hpp"
#include "result.hpp"
#include "session.hpp"

namespace vondik::server {

// The environment variables that never reach the shell: every program the
// user runs would otherwise carry the server's secrets.
inline constexpr const char* kSecretEnvVars[] = {"VONDIK_PASSWORD", "VONDIK_E2EE_KEY"};

// Opens the pseudo-terminal (size normalised), starts the shell, relays,
// and on every way out terminates and reaps the shell. Success means an
// orderly end: the shell's output ended (Exit sent), a read error was
// reported (Error sent), the client closed, or the terminal stopped taking
// input. With a keep-alive interval (non-zero) the client is pinged when
// quiet and a connection silent for three intervals ends the session with
// an error.
asio::awaitable<Result<void>> run_terminal(WsStream ws, crypto::TransportState transport, std::string shell,
                                           std::uint16_t cols, std::uint16_t rows,
                                           std::chrono::milliseconds keepalive = {});

}  // namespace vondik::server
