#pragma once
// The terminal relay: keystrokes to the server, output to the terminal,
// window sizes as Resize, until the server ends the session or the input
// ends.

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "crypto/noise.hpp"
#include "result.hpp"
#include "terminal_io.hpp"
#include "terminal_size.hpp"

namespace vondik::client {

inline constexpr std::size_t kOutgoingCapacity = 64;

// Relays until the server's Exit (success, after writing its text on a line
// of its own), a close frame or the end of the stream (success), the end of
// the input (success), Error ("server error: " + text) or any failure; a
// thread that cannot be started is a runtime failure. With a keep-alive
// interval (non-zero) the server is pinged when quiet, and a connection
// silent for three intervals is lost (an error). Defined for the plain and
// the TLS WebSocket stream.
template <class Ws>
boost::asio::awaitable<Result<void>> run_terminal(Ws& ws, crypto::TransportState& transport, TerminalSize last_reported,
                                                  TerminalIo io = {}, std::chrono::milliseconds keepalive = {});

}  // namespace vondik::client
