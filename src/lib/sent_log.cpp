#include "sent_log.hpp"

#include <algorithm>
#include <cstring>

namespace vondik {

void SentLog::append(ByteView bytes) {
    while (!bytes.empty()) {
        if (chunks_.empty()) chunks_start_ = end_;
        // A chunk grows as bytes come (a prompt costs a few bytes, not a
        // whole chunk), up to its size.
        if (chunks_.empty() || chunks_.back().size() == chunk_) chunks_.emplace_back();
        Bytes& last = chunks_.back();
        const std::size_t take = std::min(bytes.size(), chunk_ - last.size());
        last.insert(last.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        end_ += take;
    }
}

bool SentLog::confirm(std::uint64_t count) {
    if (count > end_) return false;
    if (count <= begin_) return true;
    begin_ = count;
    while (!chunks_.empty() && chunks_start_ + chunks_.front().size() <= begin_) {
        chunks_start_ += chunks_.front().size();
        chunks_.pop_front();
    }
    return true;
}

ByteView SentLog::read(std::uint64_t offset, std::size_t max) const noexcept {
    if (offset >= end_ || offset < begin_) return {};
    const auto from_start = offset - chunks_start_;
    const Bytes& chunk = chunks_[static_cast<std::size_t>(from_start / chunk_)];
    const auto within = static_cast<std::size_t>(from_start % chunk_);
    return ByteView(chunk).subspan(within, std::min(max, chunk.size() - within));
}

}  // namespace vondik
