#pragma once
// How much of a terminal stream may be sent and not yet confirmed, as the
// sender keeps it when its peer confirms what it receives (Ack).
//
// The window follows what the path holds, not what the sender can push into
// it: it is the path's bandwidth-delay product, estimated from the
// confirmations themselves as the highest delivery rate times the lowest
// round trip seen lately, times a gain, plus what the receiver may hold
// back before it confirms; never below a floor that keeps loopback and
// fast links at their full rate. Taking the lowest round trip keeps the
// estimate from growing with the queue the sender itself builds; taking the
// highest rate keeps a pause in the output (a shell waiting for a key) from
// shrinking it. A sender that stays inside the window leaves the queues on
// the way nearly empty, so an interrupt or a keystroke's echo waits behind
// about one round trip of output, not behind seconds of it.
//
// The lowest round trip is kept while it is fresh: renewed by any sample as
// low. Under steady output none may come, since the window itself keeps a
// small queue; after ten seconds without one, the window shrinks to
// kProbeWindow until a sample taken with nearly nothing of ours ahead of it
// has come (about a round trip), which replaces it, so that a path whose
// round trip grew is measured again and a standing queue cannot inflate the
// estimate for ever.
//
// On loopback and fast local links the round trip is a fraction of a
// millisecond, less than the delays of the scheduler that runs both ends,
// so a window of rate times round trip would keep the sender waiting for
// confirmations most of the time: the window may always hold what the best
// rate seen delivers in kShortestDrain, a wait nobody notices.
//
// A plain value fed with offsets and clock values: sent() for each chunk
// handed to the connection, confirmed() for each Ack.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "protocol/control.hpp"

namespace vondik {

// The best value of a measurement over a sliding time window, kept as three
// samples (the best, the second best since it, the third since that), so
// the best one's expiry promotes a recent one instead of forgetting all.
// `Better(a, b)` says a is at least as good as b.
template <class T, class Better>
class WindowedBest {
public:
    using clock = std::chrono::steady_clock;
    explicit WindowedBest(clock::duration window) : window_(window) {}

    void update(T value, clock::time_point now);
    [[nodiscard]] std::optional<T> best() const { return empty_ ? std::nullopt : std::optional<T>(samples_[0].value); }

private:
    struct Sample {
        T value{};
        clock::time_point at{};
    };
    clock::duration window_;
    Sample samples_[3];
    bool empty_ = true;
};

template <class T, class Better>
void WindowedBest<T, Better>::update(T value, clock::time_point now) {
    const Better better;
    const Sample fresh{value, now};
    if (empty_ || better(value, samples_[0].value) || now - samples_[2].at > window_) {
        samples_[0] = samples_[1] = samples_[2] = fresh;
        empty_ = false;
        return;
    }
    if (better(value, samples_[1].value)) {
        samples_[1] = samples_[2] = fresh;
    } else if (better(value, samples_[2].value)) {
        samples_[2] = fresh;
    }
    // The best has aged out: the later ones move up. While it is young, the
    // second and third are refreshed after a quarter and a half of the
    // window, so that one of them is always from the recent past.
    const auto age = now - samples_[0].at;
    if (age > window_) {
        samples_[0] = samples_[1];
        samples_[1] = samples_[2];
        samples_[2] = fresh;
        if (now - samples_[0].at > window_) {
            samples_[0] = samples_[1];
            samples_[1] = samples_[2];
        }
    } else if (samples_[1].at == samples_[0].at && age > window_ / 4) {
        samples_[1] = samples_[2] = fresh;
    } else if (samples_[2].at == samples_[1].at && age > window_ / 2) {
        samples_[2] = fresh;
    }
}

class FlowWindow {
public:
    using clock = std::chrono::steady_clock;

    // The window never goes below this: at a round trip of 0.1 ms it is
    // about 650 MB/s, and on the slowest link it is meant for (250 KB/s,
    // 150 ms) it is about one bandwidth-delay product.
    static constexpr std::size_t kFloor = 64 * 1024;
    // The window never goes above this (a gigabit at 500 ms).
    static constexpr std::size_t kLargest = 64 * 1024 * 1024;
    // The window may always hold this much time of the highest delivery
    // rate.
    static constexpr std::chrono::milliseconds kShortestDrain{10};
    // A chunk of output at most, and at least.
    static constexpr std::size_t kMaxChunk = 8 * 1024;
    static constexpr std::size_t kMinChunk = 1024;
    // What is on its way while the round trip is measured afresh: about a
    // chunk, so that a sample waits behind nothing of ours on any link (the
    // receiver then confirms after its delay, 2 ms at most, which counts as
    // part of the round trip: harmless, as it adds 2 ms of queue at most).
    static constexpr std::size_t kProbeWindow = kMaxChunk;
    // How long a lowest round trip holds without being renewed, and a
    // highest delivery rate.
    static constexpr std::chrono::seconds kMinRttLife{10};
    static constexpr std::chrono::seconds kMaxRateLife{10};

    // A stream of which `from` bytes are confirmed already (a connection
    // that takes a session up where its client stands); nothing known yet
    // of the path.
    explicit FlowWindow(std::uint64_t from = 0) : delivered_(from) {}

    // Bytes up to `end` (counted from the start of the stream) have been
    // handed to the connection at `now`.
    void sent(std::uint64_t end, clock::time_point now);
    // The peer confirmed `count` bytes at `now`. A count below an earlier
    // one changes nothing.
    void confirmed(std::uint64_t count, clock::time_point now);

    // The bytes that may be unconfirmed.
    [[nodiscard]] std::size_t window() const noexcept;
    // How much output to send in one packet: about 4 ms of the link's rate
    // (kMinChunk to kMaxChunk), so that a packet in a TLS record or on a
    // slow link does not hold up what follows it for long.
    [[nodiscard]] std::size_t chunk() const noexcept;

    [[nodiscard]] bool probing() const noexcept { return probing_; }
    // The estimates, while there are any.
    [[nodiscard]] std::optional<clock::duration> min_rtt() const { return min_rtt_; }
    [[nodiscard]] std::optional<double> max_rate() const { return max_rate_.best(); }  // bytes per second

private:
    // One chunk on its way: where it ends, when it went, and how much had
    // been delivered (confirmed) by then and when.
    struct Mark {
        std::uint64_t end;
        clock::time_point sent_at;
        std::uint64_t delivered;
        clock::time_point delivered_at;
        clock::time_point first_sent_at;  // when the last chunk confirmed by then went
        bool clean;                       // little was on its way when it went
    };
    struct More {
        bool operator()(double a, double b) const { return a >= b; }
    };

    std::deque<Mark> in_flight_;
    std::uint64_t delivered_ = 0;
    clock::time_point delivered_at_{};
    clock::time_point last_delivered_sent_at_{};
    std::optional<clock::duration> min_rtt_;
    clock::time_point min_rtt_at_{};
    bool probing_ = false;  // the round trip is being measured afresh
    WindowedBest<double, More> max_rate_{kMaxRateLife};
};

}  // namespace vondik
