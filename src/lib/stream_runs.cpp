#include "stream_runs.hpp"

#include <algorithm>
#include <limits>

namespace vondik {

void StreamRuns::appended(std::uint64_t offset, std::size_t count, protocol::PacketKind kind) {
    if (count == 0) return;
    // Terminal data from the start needs no entry: it is what at() reports
    // without one.
    if (starts_.empty() && kind == protocol::PacketKind::Data) return;
    if (!starts_.empty() && starts_.back().kind == kind) return;
    if (starts_.empty() && offset > 0) starts_.push_back({0, protocol::PacketKind::Data});
    starts_.push_back({offset, kind});
}

StreamRuns::Run StreamRuns::at(std::uint64_t offset) const noexcept {
    // The last run that starts at or before `offset`.
    const auto next = std::upper_bound(starts_.begin(), starts_.end(), offset,
                                       [](std::uint64_t o, const Start& s) { return o < s.offset; });
    const std::uint64_t end = next == starts_.end() ? std::numeric_limits<std::uint64_t>::max() : next->offset;
    if (next == starts_.begin()) return {protocol::PacketKind::Data, end};
    return {std::prev(next)->kind, end};
}

void StreamRuns::confirmed(std::uint64_t offset) {
    while (starts_.size() >= 2 && starts_[1].offset <= offset) starts_.pop_front();
}

}  // namespace vondik
