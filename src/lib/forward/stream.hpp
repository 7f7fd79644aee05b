#pragma once
// One forwarded stream as each side keeps it (doc/protocol.md, "Port
// forwarding"): the bytes its local connection gave, sent within the
// peer's credit and kept until the peer confirms them; the bytes the peer
// sent, waiting for the local connection to take them; the credit this side
// offers, and the half-closes both ways. A plain value: the table of a
// session's streams (streams.hpp) feeds it and asks it; the programs move
// the bytes.
//
// Sending. Bytes are numbered from the stream's start; this side's shut
// counts as one more byte after them. The peer's credit names how far this
// side may send (its right edge: received plus window, 64 KiB before any);
// the local connection is read only while what is kept unconfirmed has room
// below that edge, so a peer whose reader is slow holds back this stream
// and nothing else.
//
// Receiving. What arrives waits in a queue for the local connection. The
// credit this side sends confirms what arrived (the sender's link estimate
// and a resumable session's log go by it), and offers a window beyond what
// the local connection has taken: the right edge is taken + window, so what
// waits here is never more than the window. The window starts at 64 KiB
// and doubles each time the peer had used three quarters of it or more
// while at most a quarter waited for the local connection (the path, not
// the reader, was what held it back), up to kMaxWindow and within what the
// table allows for all streams together. Arrivals are confirmed once a
// quarter of the window is unconfirmed, or after the flow rule's delay.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <optional>
#include <string>

#include "bytes.hpp"
#include "protocol/control.hpp"
#include "protocol/packet.hpp"
#include "received_count.hpp"
#include "result.hpp"
#include "sent_log.hpp"

namespace vondik::forward {

using clock = std::chrono::steady_clock;

class Stream {
public:
    // The window each side may use before the first credit.
    static constexpr std::size_t kInitialWindow = 64 * 1024;
    // The most one stream's window grows to.
    static constexpr std::size_t kMaxWindow = 4 * 1024 * 1024;
    // The most this side keeps unconfirmed, whatever a peer offers.
    static constexpr std::size_t kMaxUnconfirmed = kMaxWindow;

    // `connected`: this side has its local connection already (it opened
    // the stream); else it connects first (the peer opened it) and neither
    // reads nor confirms until then.
    Stream(protocol::StreamId id, bool connected);

    [[nodiscard]] protocol::StreamId id() const noexcept { return id_; }

    // --- the local connection, read
    // How much one read may take now (0: wait to be told of room).
    [[nodiscard]] std::size_t may_read() const noexcept;
    void produced(ByteView bytes) { log_.append(bytes); }
    // The local connection's reading half ended: a shut follows the bytes.
    void local_ended() noexcept;
    [[nodiscard]] bool local_has_ended() const noexcept { return own_shut_ != Shut::No; }

    // --- the local connection, written
    // The bytes waiting for it, the first run of them (empty: none).
    [[nodiscard]] ByteView to_write() const noexcept;
    void written(std::size_t n);
    // The peer has shut its half and everything before it is written: the
    // local connection's writing half is to be shut (once), then shut_written().
    [[nodiscard]] bool shut_to_write() const noexcept;
    void shut_written() noexcept;
    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_; }

    // --- the local connection is there (a stream the peer opened)
    // Its first credit goes with the answer: an opener that reattached
    // before any answer waits for the count of what arrived.
    void connected() noexcept {
        connected_ = true;
        credit_forced_ = true;
    }
    [[nodiscard]] bool is_connected() const noexcept { return connected_; }

    // --- from the peer; a failure is a violation of the protocol
    [[nodiscard]] Result<void> peer_data(ByteView bytes, clock::time_point now);
    [[nodiscard]] Result<void> peer_shut(clock::time_point now);
    // Its credit: returns how many more of this side's bytes it confirms.
    [[nodiscard]] Result<std::uint64_t> peer_credit(std::uint64_t received, std::uint64_t window);

    // --- sending
    // The credit due now, if any, given how much more window the table
    // allows all streams together (`spare`): the window grows from it.
    [[nodiscard]] bool credit_due(clock::time_point now) const noexcept;
    [[nodiscard]] clock::time_point credit_due_at() const noexcept;
    // Takes the credit to send; `grown` reports how much the window grew.
    [[nodiscard]] protocol::Credit take_credit(std::size_t spare, std::size_t& grown);
    // Bytes that may go now, at most `most` (0: none): their offset and size.
    [[nodiscard]] std::size_t sendable(std::size_t most) const noexcept;
    [[nodiscard]] std::uint64_t next_offset() const noexcept { return sent_; }
    [[nodiscard]] ByteView bytes(std::uint64_t offset, std::size_t size) const noexcept {
        return log_.read(offset, size);
    }
    void sent(std::size_t size) noexcept { sent_ += size; }
    // Sent and not yet confirmed.
    [[nodiscard]] std::uint64_t in_flight() const noexcept { return sent_ - log_.confirmed(); }
    [[nodiscard]] bool shut_due() const noexcept;
    // Bytes (or the shut) read from the local end and not yet sent.
    [[nodiscard]] bool has_unsent() const noexcept {
        return sent_ < log_.produced() || own_shut_ == Shut::ToSend;
    }
    void shut_sent() noexcept { own_shut_ = Shut::Sent; }

    // Both halves are shut and confirmed, and the peer was told: the stream
    // is over on this side.
    [[nodiscard]] bool over() const noexcept;

    // The window this side offers (for the table's sum).
    [[nodiscard]] std::size_t window() const noexcept { return window_; }

    // A reattachment: nothing more is sent until the peer's credit says
    // where it stands; a credit goes at once.
    void reattached() noexcept;

private:
    [[nodiscard]] std::uint64_t edge() const noexcept { return taken_ + window_; }
    // Arrivals confirmed at once once this many are unconfirmed.
    [[nodiscard]] std::uint64_t credit_every() const noexcept {
        return std::max<std::uint64_t>(protocol::kFlowAckRule.every_bytes, window_ / 4);
    }

    protocol::StreamId id_;
    bool connected_;

    // This side's bytes.
    SentLog log_;
    std::uint64_t sent_ = 0;
    std::uint64_t peer_edge_ = kInitialWindow;
    bool awaiting_peer_count_ = false;
    enum class Shut { No, ToSend, Sent, Confirmed };
    Shut own_shut_ = Shut::No;

    // The peer's bytes.
    std::deque<Bytes> queue_;
    std::size_t front_taken_ = 0;  // of queue_.front()
    std::size_t waiting_ = 0;
    // Counted for the credits: by time here (the flow rule's delay), by
    // count in credit_due_at (a share of the window, so that a wide
    // window costs few credits).
    ReceivedCount received_{protocol::AckRule{UINT64_MAX, protocol::kFlowAckRule.delay}};
    std::uint64_t taken_ = 0;       // written to the local connection (the peer's shut counts)
    std::size_t window_ = kInitialWindow;
    std::uint64_t edge_told_ = kInitialWindow;
    bool credit_forced_ = false;
    enum class PeerShut { No, Received, Written };
    PeerShut peer_shut_ = PeerShut::No;
};

}  // namespace vondik::forward
