#pragma once
// The client's side of port forwarding in one session: its listeners (-L,
// -D) opening streams to the server, its -R listeners asked of the server
// and their connections made here, and -W's standard input and output as
// one stream. The streams themselves are the hub's
// (forward_io/stream_hub.hpp).
//
// A listener that cannot be made, a remote listener the server refuses, and
// a -W stream it cannot open are reported on standard error; with
// ExitOnForwardFailure (and always for -W) they end the session with that
// error instead.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>

#include "forward/client_forwards.hpp"
#include "forward_io/stream_hub.hpp"
#include "protocol/control.hpp"
#include "result.hpp"

namespace vondik::client {

class Forwarding {
public:
    // `wake_writer`: the relay's writer has something to send.
    Forwarding(const boost::asio::any_io_executor& executor, forward::ClientForwards forwards,
               forward_io::StreamHub::Wake wake_writer);
    Forwarding(const Forwarding&) = delete;
    Forwarding& operator=(const Forwarding&) = delete;
    ~Forwarding();

    // Opens the local listeners and asks for the remote ones; an error when
    // one fails and the session is to end for it.
    [[nodiscard]] boost::asio::awaitable<Result<void>> start();

    [[nodiscard]] forward_io::StreamHub& hub() noexcept { return *hub_; }
    // One of the server's forwarding messages; a failure is a violation.
    [[nodiscard]] Result<void> from_server(const protocol::ServerControl& message);

    // The session is to end: -W's stream is over, or a forwarding failed
    // that ends it (failure() says why).
    [[nodiscard]] bool finished() const noexcept;
    [[nodiscard]] std::optional<Error> failure() const;

    void close();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<forward_io::StreamHub> hub_;
};

}  // namespace vondik::client
