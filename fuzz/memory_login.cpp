// The server's way in (log_in_client) over the in-memory stream, which the
// pre-login target drives; the server itself compiles it only for its own.

#include "connection_impl.hpp"
#include "net/memory_ws.hpp"

namespace vondik::server {

template asio::awaitable<Result<AcceptedLogin>> log_in_client(net::MemoryServerWs&, Peer&, const SessionSettings&,
                                                         PenaltyBox&, PendingLogins::Ticket*);

}  // namespace vondik::server
