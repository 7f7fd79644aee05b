#include "forward/stream.hpp"

#include <algorithm>

namespace vondik::forward {
namespace {

Error stream_violation(protocol::StreamId id, const std::string& what) {
    return Error::msg("stream " + std::to_string(id) + ": " + what);
}

}  // namespace

Stream::Stream(protocol::StreamId id, bool connected)
        : id_(id), connected_(connected), log_(kMaxUnconfirmed, protocol::kMaxStreamBytes) {}

std::size_t Stream::may_read() const noexcept {
    if (!connected_ || own_shut_ != Shut::No) return 0;
    const std::uint64_t produced = log_.produced();
    if (produced >= peer_edge_ || log_.unconfirmed() >= kMaxUnconfirmed) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(
        {peer_edge_ - produced, kMaxUnconfirmed - log_.unconfirmed(), protocol::kMaxStreamBytes}));
}

void Stream::local_ended() noexcept {
    if (own_shut_ == Shut::No) own_shut_ = Shut::ToSend;
}

ByteView Stream::to_write() const noexcept {
    if (queue_.empty()) return {};
    return ByteView(queue_.front()).subspan(front_taken_);
}

void Stream::written(std::size_t n) {
    n = std::min(n, waiting_);
    waiting_ -= n;
    taken_ += n;
    while (n > 0) {
        const std::size_t here = std::min(n, queue_.front().size() - front_taken_);
        front_taken_ += here;
        n -= here;
        if (front_taken_ == queue_.front().size()) {
            queue_.pop_front();
            front_taken_ = 0;
        }
    }
}

bool Stream::shut_to_write() const noexcept { return peer_shut_ == PeerShut::Received && waiting_ == 0; }

void Stream::shut_written() noexcept {
    if (peer_shut_ != PeerShut::Received) return;
    peer_shut_ = PeerShut::Written;
    taken_ += 1;
    credit_forced_ = true;
}

Result<void> Stream::peer_data(ByteView bytes, clock::time_point now) {
    if (peer_shut_ != PeerShut::No) return stream_violation(id_, "bytes after its shut");
    if (received_.total() + bytes.size() > edge_told_) {
        return stream_violation(id_, "bytes beyond its window (" + std::to_string(received_.total() + bytes.size()) +
                                         " against " + std::to_string(edge_told_) + ")");
    }
    queue_.emplace_back(bytes.begin(), bytes.end());
    waiting_ += bytes.size();
    (void)received_.received(bytes.size(), now);
    return {};
}

Result<void> Stream::peer_shut(clock::time_point now) {
    if (peer_shut_ != PeerShut::No) return stream_violation(id_, "shut twice");
    peer_shut_ = PeerShut::Received;
    (void)received_.received(1, now);
    return {};
}

Result<std::uint64_t> Stream::peer_credit(std::uint64_t received, std::uint64_t window) {
    const std::uint64_t produced = log_.produced();
    const bool shut_out = own_shut_ == Shut::Sent || own_shut_ == Shut::Confirmed;
    if (received > produced + (shut_out ? 1 : 0)) return stream_violation(id_, "a credit for bytes never sent");
    if (window > UINT64_MAX - received) return stream_violation(id_, "a credit beyond the numbering");
    peer_edge_ = std::max(peer_edge_, received + window);
    const std::uint64_t before = log_.confirmed();
    const std::uint64_t bytes = std::min(received, produced);
    (void)log_.confirm(bytes);
    if (received == produced + 1) own_shut_ = Shut::Confirmed;
    if (awaiting_peer_count_) {
        // The peer's count after a reattachment: it has everything before
        // it, and nothing after.
        awaiting_peer_count_ = false;
        sent_ = std::max(sent_, bytes);
        if (own_shut_ == Shut::Sent) own_shut_ = Shut::ToSend;
    }
    sent_ = std::max(sent_, log_.confirmed());
    return log_.confirmed() > before ? log_.confirmed() - before : 0;
}

bool Stream::credit_due(clock::time_point now) const noexcept { return connected_ && credit_due_at() <= now; }

clock::time_point Stream::credit_due_at() const noexcept {
    if (!connected_) return clock::time_point::max();
    if (credit_forced_) return clock::time_point::min();
    // Room freed by the local connection: half the window or more.
    if (peer_shut_ == PeerShut::No && edge() >= edge_told_ + window_ / 2) return clock::time_point::min();
    if (received_.unconfirmed() >= credit_every()) return clock::time_point::min();
    return received_.due_at();
}

protocol::Credit Stream::take_credit(std::size_t spare, std::size_t& grown) {
    grown = 0;
    // The peer used most of the window and the local connection kept up:
    // the window, not the reader, held the stream back.
    if (received_.total() + window_ / 4 >= edge_told_ && waiting_ <= window_ / 4 && peer_shut_ == PeerShut::No) {
        grown = std::min({window_, kMaxWindow - window_, spare});
        window_ += grown;
    }
    const std::uint64_t received = received_.take_ack();
    edge_told_ = std::max(edge_told_, edge());
    credit_forced_ = false;
    return protocol::Credit{id_, received, edge_told_ > received ? edge_told_ - received : 0};
}

std::size_t Stream::sendable(std::size_t most) const noexcept {
    if (awaiting_peer_count_) return 0;
    const std::uint64_t limit = std::min(log_.produced(), peer_edge_);
    if (sent_ >= limit) return 0;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>({limit - sent_, most, protocol::kMaxStreamBytes}));
    return log_.read(sent_, size).size();
}

bool Stream::shut_due() const noexcept {
    return own_shut_ == Shut::ToSend && !awaiting_peer_count_ && sent_ == log_.produced();
}

bool Stream::over() const noexcept {
    return own_shut_ == Shut::Confirmed && peer_shut_ == PeerShut::Written && received_.unconfirmed() == 0 &&
           !credit_forced_;
}

void Stream::reattached() noexcept {
    sent_ = log_.confirmed();
    awaiting_peer_count_ = true;
    credit_forced_ = true;
}

}  // namespace vondik::forward
