#pragma once
// One direction of a resumable session's terminal stream, as its receiver
// keeps it: how many bytes have arrived since the start of the session, how
// many of them the peer has been told of, and when the next Ack is due.
//
// The rule is the protocol's (AckRule): an Ack is due once `every_bytes`
// are unconfirmed, or `delay` after the first unconfirmed byte arrived,
// whichever comes first; flow control's rule is the stricter. The receiver counts what arrives (received()),
// asks when to confirm (due_at(), due()), and takes the Ack when it sends
// it (take_ack()). A plain value fed with counts and times: both programs
// use it, and it needs no socket to test.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "protocol/control.hpp"

namespace vondik {

class ReceivedCount {
public:
    using clock = std::chrono::steady_clock;

    // Nothing received and nothing unconfirmed.
    explicit ReceivedCount(protocol::AckRule rule = protocol::kResumeAckRule) : rule_(rule) {}

    [[nodiscard]] std::uint64_t total() const noexcept { return total_; }
    [[nodiscard]] std::uint64_t confirmed() const noexcept { return confirmed_; }
    [[nodiscard]] std::uint64_t unconfirmed() const noexcept { return total_ - confirmed_; }

    // `n` more bytes arrived at `now`. True when the sender of Acks should
    // look again: these are the first unconfirmed bytes (a delay starts) or
    // they make an Ack due by count. Not for every packet, so a sender is
    // not woken for each.
    bool received(std::size_t n, clock::time_point now) noexcept;

    // When the next Ack is due: time_point::min() once enough bytes are
    // unconfirmed, the rule's delay after the first unconfirmed one, or
    // time_point::max() when everything is confirmed.
    [[nodiscard]] clock::time_point due_at() const noexcept;
    [[nodiscard]] bool due(clock::time_point now) const noexcept { return unconfirmed() > 0 && due_at() <= now; }

    // The count for the Ack being sent: everything received is confirmed
    // from here.
    [[nodiscard]] std::uint64_t take_ack() noexcept;

    // The peer was told the count some other way (the Login or the Auth of
    // a reattachment carries it): everything received is confirmed.
    void told_peer() noexcept { confirmed_ = total_; }

private:
    protocol::AckRule rule_;
    std::uint64_t total_ = 0;
    std::uint64_t confirmed_ = 0;
    clock::time_point first_unconfirmed_{};
};

}  // namespace vondik
