#pragma once
// The listening socket and the accept loop.

#include <chrono>

#include "cli.hpp"
#include "defences.hpp"
#include "result.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "ws_stream.hpp"

namespace vondik::server {

// Binds to args.listen_endpoint ("failed to bind ADDRESS" on failure).
[[nodiscard]] Result<tcp::acceptor> bind_listener(asio::io_context& ioc, const Args& args);

// The settings every session shares, taken from the parsed arguments (the
// secrets are moved, not copied).
[[nodiscard]] SharedSettings session_settings(Args& args);

// How long the accept loop waits before it tries again after a transient
// failure (no descriptors, buffers or memory; a connection aborted early).
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Accepts for ever, one detached task per connection (a source under a
// penalty is closed at once, see refuse_at_accept), each placed on the
// runtime's next io_context. A transient failure is logged and retried
// after a pause; returns only with a failure that cannot pass.
asio::awaitable<Result<void>> accept_loop(tcp::acceptor& acceptor, SharedSettings settings, SharedDefences defences,
                                          Runtime& runtime);

}  // namespace vondik::server
