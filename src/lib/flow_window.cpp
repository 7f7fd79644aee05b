#include "flow_window.hpp"

#include <algorithm>

#include "protocol/control.hpp"

namespace vondik {

namespace {

// The window is this many times the estimated bandwidth-delay product
// (enough to keep the link busy while the estimate lags a change; little
// enough that the queue it leaves on the way stays under a round trip),
// plus what the receiver may hold before it confirms.
constexpr double kGain = 1.25;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void FlowWindow::sent(std::uint64_t end, clock::time_point now) {
    if (in_flight_.empty()) {
        // Starting after a pause: the time without output is not the
        // link's.
        delivered_at_ = now;
        last_delivered_sent_at_ = now;
    }
    const std::uint64_t before = in_flight_.empty() ? delivered_ : in_flight_.back().end;
    in_flight_.push_back(
        Mark{end, now, delivered_, delivered_at_, last_delivered_sent_at_, before - delivered_ <= kProbeWindow});
}

void FlowWindow::confirmed(std::uint64_t count, clock::time_point now) {
    if (count <= delivered_) return;
    std::optional<Mark> latest;
    while (!in_flight_.empty() && in_flight_.front().end <= count) {
        latest = in_flight_.front();
        in_flight_.pop_front();
    }
    delivered_ = count;
    delivered_at_ = now;
    if (!latest) return;
    last_delivered_sent_at_ = latest->sent_at;
    const auto rtt = now - latest->sent_at;
    if (!min_rtt_ || rtt <= *min_rtt_ || (probing_ && latest->clean)) {
        // (A stale lowest round trip gives way only to a sample taken with
        // nearly nothing ahead of it: a higher one from a chunk that waited
        // behind others would count their time on the link as the path's.)
        min_rtt_ = rtt;
        min_rtt_at_ = now;
        probing_ = false;
    } else if (now - min_rtt_at_ > kMinRttLife) {
        probing_ = true;
    }
    // The rate over the interval in which these bytes were delivered: the
    // longer of the time they took to go out and the time their
    // confirmations took to come in, so that confirmations that bunch up
    // on the way back do not make the link look faster than it is.
    const auto interval = std::max(now - latest->delivered_at, latest->sent_at - latest->first_sent_at);
    if (interval > clock::duration::zero()) {
        max_rate_.update(static_cast<double>(count - latest->delivered) / seconds(interval), now);
    }
}

std::size_t FlowWindow::window() const noexcept {
    if (probing_) return kProbeWindow;
    const auto rate = max_rate_.best();
    const auto& rtt = min_rtt_;
    if (!rate || !rtt) return kFloor;
    const double wanted = std::max(kGain * *rate * seconds(*rtt) + static_cast<double>(protocol::kFlowAckRule.every_bytes),
                                   *rate * seconds(kShortestDrain));
    return std::clamp(static_cast<std::size_t>(std::min(wanted, double(kLargest))), kFloor, kLargest);
}

std::size_t FlowWindow::chunk() const noexcept {
    const auto rate = max_rate_.best();
    if (!rate) return kMaxChunk;
    return std::clamp(static_cast<std::size_t>(*rate * 0.004), kMinChunk, kMaxChunk);
}

}  // namespace vondik
