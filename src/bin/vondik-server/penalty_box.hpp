#pragma once
// What login attempts cost their source.
//
// Every login attempt adds one to its source address's score as it begins
// (so attempts still waiting for their answer count, and so do connections
// that never finish), and the score falls by one for every kForgiveAfter
// without a new attempt. The first kFreeFailures cost nothing; each one
// beyond refuses the source's new connections for a time that doubles with
// every further attempt, from kFirstPenalty up to kMaxPenalty. A successful
// login clears its source, so only failed attempts are left to count. At
// most kMaxSources addresses are remembered: when the table is full,
// forgiven sources go first, then the one whose refusal ends soonest.
//
// Shared by every session, on every thread.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vondik::server {

class PenaltyBox {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr unsigned kFreeFailures = 3;
    static constexpr std::chrono::seconds kFirstPenalty{5};
    static constexpr std::chrono::seconds kMaxPenalty{300};
    static constexpr std::chrono::seconds kForgiveAfter{30};
    static constexpr std::size_t kMaxSources = 16384;

    // How much longer the source's new connections are refused; nullopt when
    // they are not.
    [[nodiscard]] std::optional<Clock::duration> refused_for(const boost::asio::ip::address& source,
                                                             Clock::time_point now = Clock::now());
    void record_attempt(const boost::asio::ip::address& source, Clock::time_point now = Clock::now());
    void record_success(const boost::asio::ip::address& source);

    // The number of sources remembered (for tests).
    [[nodiscard]] std::size_t size() const;

    // The refusal that a score earns (for tests and the documentation).
    [[nodiscard]] static Clock::duration penalty_for(unsigned failures);

private:
    struct Record {
        double score = 0;  // failures, less what time has forgiven
        Clock::time_point updated;
        Clock::time_point refused_until;
    };
    static void decay(Record& record, Clock::time_point now);
    static bool forgotten(const Record& record, Clock::time_point now);
    void make_room(Clock::time_point now);

    mutable std::mutex mutex_;
    std::unordered_map<boost::asio::ip::address, Record> records_;
};

}  // namespace vondik::server
