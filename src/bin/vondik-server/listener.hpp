#pragma once
// The listening socket and the accept loop.

#include "cli.hpp"
#include "result.hpp"
#include "runtime.hpp"
#include "session.hpp"

namespace vondik::server {

// Binds to args.listen_endpoint ("failed to bind ADDRESS" on failure).
[[nodiscard]] Result<tcp::acceptor> bind_listener(asio::io_context& ioc, const Args& args);

// The settings every session shares, taken from the parsed arguments (the
// secrets are moved, not copied).
[[nodiscard]] SharedSettings session_settings(Args& args);

// Accepts for ever, one detached task per connection, each placed on the
// runtime's next io_context. Returns only with the accept error that ended it.
asio::awaitable<Result<void>> accept_loop(tcp::acceptor& acceptor, SharedSettings settings, Runtime& runtime);

}  // namespace vondik::server
