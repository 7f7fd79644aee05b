#pragma once
// The server's runtime: one single-threaded io_context per worker thread.
//
// Each connection is placed on one of them, round robin, and stays there:
// its task, its relay loops and their timers all run on that one thread, so
// they never need a strand and Asio's scheduler takes its single-thread
// paths (no hand-over between workers, no wake-up of an idle worker for
// every completion). A session's program (its terminal or its pipes) is
// served on the same thread (see Program), so nothing crosses over.
// Sessions still run in parallel on all cores, and no handler blocks, so no session holds up
// the accept loop or another session for longer than one step of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "result.hpp"

namespace vondik::server {

class Runtime {
public:
    // One io_context per worker (at least one); throws what io_context's
    // constructor throws.
    explicit Runtime(unsigned workers);

    // Where the accept loop runs.
    boost::asio::io_context& main() { return *contexts_.front(); }
    // The io_context for the next connection. Called by the accept loop only.
    boost::asio::any_io_executor next_executor();
    // Runs every io_context, one on each extra thread and the first on the
    // calling thread, until stop() or until the first one runs out of work.
    // Fails with a runtime error, before running anything, when a thread
    // cannot be started.
    [[nodiscard]] Result<void> run();
    void stop();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::size_t next_ = 0;
};

// Raises this process's soft limit on open descriptors to its hard limit.
// A session holds a few (its connection, and its pty master or a command's
// three pipes), so the usual soft limit of 1024 would turn new logins away
// after a few hundred sessions. Logs the new limit when it
// raised it, a warning when it could not (the server runs on with what it
// has), and nothing when the soft limit already was the hard one.
void raise_descriptor_limit();

}  // namespace vondik::server
