#include "penalty_box.hpp"

#include <algorithm>
#include <cmath>

namespace vondik::server {

PenaltyBox::Clock::duration PenaltyBox::penalty_for(unsigned failures) {
    if (failures <= kFreeFailures) return Clock::duration::zero();
    const unsigned doublings = std::min(failures - kFreeFailures - 1, 16U);
    return std::min<Clock::duration>(kFirstPenalty * (1U << doublings), kMaxPenalty);
}

void PenaltyBox::decay(Record& record, Clock::time_point now) {
    if (now <= record.updated) return;
    const double forgiven = std::chrono::duration<double>(now - record.updated) / kForgiveAfter;
    record.score = std::max(0.0, record.score - forgiven);
    record.updated = now;
}

bool PenaltyBox::forgotten(const Record& record, Clock::time_point now) {
    return record.score <= 0 && now >= record.refused_until;
}

std::optional<PenaltyBox::Clock::duration> PenaltyBox::refused_for(const boost::asio::ip::address& source,
                                                                   Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(source);
    if (it == records_.end() || now >= it->second.refused_until) return std::nullopt;
    return it->second.refused_until - now;
}

void PenaltyBox::record_attempt(const boost::asio::ip::address& source, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(source);
    if (it == records_.end()) {
        if (records_.size() >= kMaxSources) make_room(now);
        it = records_.emplace(source, Record{0, now, now}).first;
    }
    Record& record = it->second;
    decay(record, now);
    record.score += 1;
    const auto penalty = penalty_for(static_cast<unsigned>(std::ceil(record.score)));
    if (penalty > Clock::duration::zero()) record.refused_until = std::max(record.refused_until, now + penalty);
}

void PenaltyBox::record_success(const boost::asio::ip::address& source) {
    std::lock_guard lock(mutex_);
    records_.erase(source);
}

std::size_t PenaltyBox::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

void PenaltyBox::make_room(Clock::time_point now) {
    for (auto it = records_.begin(); it != records_.end();) {
        decay(it->second, now);
        it = forgotten(it->second, now) ? records_.erase(it) : std::next(it);
    }
    if (records_.size() < kMaxSources) return;
    const auto soonest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
        return a.second.refused_until < b.second.refused_until;
    });
    records_.erase(soonest);
}

}  // namespace vondik::server
