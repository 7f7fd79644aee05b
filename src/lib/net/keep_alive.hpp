#pragma once
// Keep-alive for a session's connection, on either side.
//
// After `interval` without a byte in either direction, a WebSocket ping goes
// to the peer (every peer answers pings, so a proxy in between sees traffic
// and the peer's answer shows that the way back is alive); three intervals
// without a byte from the peer and the connection counts as lost: it is
// closed, which ends the reads and writes in progress, and the error says
// so. A connection whose packets vanish without a trace (a laptop asleep, a
// NAT that forgot it) is thus noticed within three intervals.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "result.hpp"

namespace vondik::net {

namespace asio = boost::asio;

// Runs until the connection is lost (an error) or the task is cancelled
// (success). The stream's own reads and writes go on beside it. With an
// interval of zero (keep-alive off) it only waits to be cancelled, so a
// relay races it the same way either way.
// With `ping` false it only watches: for a peer that pings on its own.
template <class Ws>
asio::awaitable<Result<void>> keep_alive(Ws& ws, std::chrono::milliseconds interval, bool ping = true);

// The error of a connection found lost after `silence` without a byte.
[[nodiscard]] Error connection_lost(std::chrono::milliseconds silence);

}  // namespace vondik::net
