#pragma once
// How both programs set up a connected TCP socket for a terminal session.
//
// - TCP_NODELAY: a keystroke, its echo or an Ack goes out at once, not
//   after the peer has acknowledged the previous small segment.
// - TCP_NOTSENT_LOWAT: the socket reports room only while little of what
//   was written is still unsent, so output waits in the program (where flow
//   control keeps it bounded) instead of in a send buffer the kernel may
//   grow to megabytes, in front of every later keystroke's echo.
//
// Failures are ignored: the session works without either, only with more
// delay.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace vondik::net {

inline constexpr std::size_t kNotSentLowWater = 32 * 1024;

void tune_for_terminal(boost::asio::ip::tcp::socket& socket);

}  // namespace vondik::net
