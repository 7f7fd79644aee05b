#include "received_count.hpp"

#include "protocol/control.hpp"

namespace vondik {

bool ReceivedCount::received(std::size_t n, clock::time_point now) noexcept {
    if (n == 0) return false;
    const bool first = unconfirmed() == 0;
    if (first) first_unconfirmed_ = now;
    const bool by_count_before = unconfirmed() >= rule_.every_bytes;
    total_ += n;
    return first || (!by_count_before && unconfirmed() >= rule_.every_bytes);
}

ReceivedCount::clock::time_point ReceivedCount::due_at() const noexcept {
    if (unconfirmed() == 0) return clock::time_point::max();
    if (unconfirmed() >= rule_.every_bytes) return clock::time_point::min();
    return first_unconfirmed_ + rule_.delay;
}

std::uint64_t ReceivedCount::take_ack() noexcept {
    confirmed_ = total_;
    return total_;
}

}  // namespace vondik
