#pragma once
// The terminal relay: keystrokes to the server, output to standard output,
// window sizes as Resize, until the server ends the session or the input
// ends.

#include <boost/asio/awaitable.hpp>

#include "crypto/noise.hpp"
#include "raw_mode.hpp"
#include "result.hpp"

namespace vondik::client {

inline constexpr std::size_t kInputChunkSize = 8192;
inline constexpr std::size_t kOutgoingCapacity = 64;

// Relays until the server's Exit (success, after printing its text on a line
// of its own), a close frame or the end of the stream (success), the end of
// standard input (success), Error ("server error: " + text) or any failure.
// Defined for the plain and the TLS WebSocket stream.
template <class Ws>
boost::asio::awaitable<Result<void>> run_terminal(Ws& ws, crypto::TransportState& transport,
                                                  TerminalSize last_reported);

}  // namespace vondik::client
