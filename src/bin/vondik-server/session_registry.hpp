#pragma once
// The resumable sessions that a client may reattach to, by token.
//
// A token is 256 random bits as 64 hexadecimal digits. It travels only
// inside the encrypted channel, after the credentials have been checked, so
// it is useless without them; it names one session, and each reattachment
// replaces it with a new one. The token the client came with stays good
// beside the new one until the session has heard from the client over the
// new connection (confirm()): a connection that breaks before the Auth with
// the new token arrives must not lock the client out. A lookup compares the
// token with every entry's in constant time, without stopping at a match, so
// how long it takes says nothing about how much of a token was right.
//
// It also bounds the sessions that wait detached: a session that detaches
// says so (detached()), and when more than the bound wait, the one detached
// longest is handed back to be ended. A connected session is never chosen.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/primitives.hpp"
#include "secret.hpp"

namespace vondik::server {

// A fresh token.
[[nodiscard]] SecretString new_resume_token();

// Called from every connection's thread. Holds no session alive: a session
// that ended is found by no token, whether or not it has removed itself yet.
template <class Session>
class SessionRegistry {
public:
    explicit SessionRegistry(std::size_t max_detached) : max_detached_(max_detached) {}

    // Adds `session` and returns its first token.
    [[nodiscard]] SecretString add(const std::shared_ptr<Session>& session) {
        SecretString token = new_resume_token();
        const std::lock_guard lock(mutex_);
        entries_.push_back(Entry{token, session, {}});
        return token;
    }

    struct Found {
        std::shared_ptr<Session> session;
        SecretString token;  // the session's new token: the one given is void
    };
    // The live session that `token` names, under a new token; nullopt when
    // there is none.
    [[nodiscard]] std::optional<Found> reattach(std::string_view token) {
        SecretString next = new_resume_token();
        const std::lock_guard lock(mutex_);
        Entry* match = nullptr;
        for (Entry& e : entries_) {
            // Every entry and both its tokens are compared, and the choice
            // made without a branch on the outcome's position.
            const bool current = crypto::constant_time_equal(bytes_of(e.token.view()), bytes_of(token));
            const bool previous = crypto::constant_time_equal(bytes_of(e.previous.view()), bytes_of(token));
            match = (current || previous) && !token.empty() ? &e : match;
        }
        if (match == nullptr) return std::nullopt;
        auto session = match->session.lock();
        if (!session) return std::nullopt;
        match->previous = SecretString(token);
        match->token = next;
        return Found{std::move(session), std::move(next)};
    }

    // The client has the session's current token: the one before is void.
    void confirm(const Session* session) {
        const std::lock_guard lock(mutex_);
        for (Entry& e : entries_) {
            if (e.session.lock().get() == session) e.previous = SecretString{};
        }
    }

    // The session has ended: no token names it from now on.
    void remove(const Session* session) {
        const std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const Entry& e) {
            const auto held = e.session.lock();
            return held == nullptr || held.get() == session;
        });
    }

    // The session has lost its connection. Returns the session to end when
    // more than the bound now wait detached (the one detached longest,
    // possibly this one), or nullptr.
    [[nodiscard]] std::shared_ptr<Session> detached(const Session* session) {
        const std::lock_guard lock(mutex_);
        std::size_t waiting = 0;
        Entry* oldest = nullptr;
        for (Entry& e : entries_) {
            if (e.session.lock().get() == session) e.detached_since = ++detachments_;
            if (e.detached_since == 0 || e.session.expired()) continue;
            ++waiting;
            if (oldest == nullptr || e.detached_since < oldest->detached_since) oldest = &e;
        }
        if (waiting <= max_detached_ || oldest == nullptr) return nullptr;
        oldest->detached_since = 0;  // chosen once
        return oldest->session.lock();
    }

    // The session has a connection again.
    void attached(const Session* session) {
        const std::lock_guard lock(mutex_);
        for (Entry& e : entries_) {
            if (e.session.lock().get() == session) e.detached_since = 0;
        }
    }

    [[nodiscard]] std::size_t size() const {
        const std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        SecretString token;
        std::weak_ptr<Session> session;
        SecretString previous{};           // until confirm(); empty matches nothing
        std::uint64_t detached_since = 0;  // the order of detachment; 0 while connected
    };
    std::size_t max_detached_;
    std::uint64_t detachments_ = 0;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace vondik::server
