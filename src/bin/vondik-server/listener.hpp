#pragma once
// The listening socket and the accept loop.

#include "cli.hpp"
#include "result.hpp"
#include "session.hpp"

namespace vondik::server {

// Binds to args.listen_endpoint ("failed to bind ADDRESS" on failure).
[[nodiscard]] Result<tcp::acceptor> bind_listener(asio::io_context& ioc, const Args& args);

// Accepts for ever, one detached task per connection on its own strand.
// Returns only with the accept error that ended it.
asio::awaitable<Result<void>> accept_loop(tcp::acceptor& acceptor, const Args& args);

}  // namespace vondik::server
