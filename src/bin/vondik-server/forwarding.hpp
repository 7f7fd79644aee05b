#pragma once
// A session's port forwarding on the server's side, under the
// administrator's policy: the client's opens (-L, -D, -W) connected to
// their targets, its listens (-R) bound, each connection to them opened to
// the client as a stream. The streams themselves are the hub's
// (forward_io/stream_hub.hpp); this decides, connects, listens and logs.
//
// Every stream is logged as it ends, with the client, the direction, the
// target (or the listener's peer) and the bytes each way; a refused open
// or listen at warn, with the reason the client is shown.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "forward/forward_policy.hpp"
#include "forward_io/listeners.hpp"
#include "forward_io/stream_hub.hpp"
#include "protocol/control.hpp"
#include "result.hpp"
#include "source_address.hpp"

namespace vondik::server {

class Forwarding {
public:
    // `wake_writer`: the session's writer has something to send.
    Forwarding(const boost::asio::any_io_executor& executor, forward::Policy policy, Peer peer,
               forward_io::StreamHub::Wake wake_writer);
    Forwarding(const Forwarding&) = delete;
    Forwarding& operator=(const Forwarding&) = delete;
    ~Forwarding();

    [[nodiscard]] forward_io::StreamHub& hub() noexcept { return *hub_; }

    // One of the client's forwarding messages; a failure is a violation of
    // the protocol (the session ends).
    [[nodiscard]] Result<void> from_client(const protocol::ClientControl& message);
    [[nodiscard]] Result<void> bytes(protocol::StreamId id, ByteView bytes) { return hub_->bytes(id, bytes); }

    // The session ends: listeners and streams close.
    void close();

private:
    struct Shared;
    [[nodiscard]] Result<void> open(const protocol::Open& open);
    void listen(const protocol::Listen& listen);

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<forward_io::StreamHub> hub_;
};

}  // namespace vondik::server
