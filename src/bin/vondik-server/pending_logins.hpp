#pragma once
// The connections that have not logged in yet, oldest first, with a cap.
//
// A flood of connections that never finish their login must not starve the
// real user, so at the cap a connection still waiting is closed to make room
// for the newest: the oldest one of the source with the most connections
// waiting, so that a flood from one source cuts its own connections first.
// A connection that has had its verdict (a failed login in its pause) keeps
// its place until the pause is over and cannot be closed early: closing it
// would free its place while the failure stands, and make guessing faster.
// When every place is held by such connections, the newest is turned away.
//
// Shared by every session, on every thread. A connection is closed on its
// own executor (the io_context its task runs on), by the function it gave
// when it joined.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace vondik::server {

class PendingLogins {
    struct Member;

public:
    explicit PendingLogins(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}

    // A connection's place in the list; it leaves when the ticket goes.
    class Ticket {
    public:
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

        // Whether the connection was closed to make room for a newer one.
        [[nodiscard]] bool evicted() const noexcept;
        // Whether it found every place held by connections in their pause
        // and must close at once.
        [[nodiscard]] bool turned_away() const noexcept { return !member_; }
        // The source is now known to be another (a client behind a proxy).
        void source_is(const boost::asio::ip::address& source);
        // The login had its verdict: from now on the connection is not
        // closed to make room; it keeps its place until the ticket goes.
        void judged();

    private:
        friend class PendingLogins;
        Ticket(PendingLogins* owner, std::shared_ptr<Member> member) : owner_(owner), member_(std::move(member)) {}
        PendingLogins* owner_;
        std::shared_ptr<Member> member_;
    };

    // Joins at the end of the list. At the cap a waiting member is closed
    // (`close` posted to its executor) and taken off the list, or the new
    // one is turned away. Call on the new connection's executor; `close`
    // must stay callable until the ticket is gone.
    [[nodiscard]] Ticket join(boost::asio::any_io_executor executor, std::function<void()> close,
                              const boost::asio::ip::address& source);

    [[nodiscard]] std::size_t size() const;

private:
    struct Member {
        boost::asio::any_io_executor executor;
        std::function<void()> close;
        boost::asio::ip::address source;  // under the mutex
        bool judged = false;              // under the mutex
        bool present = false;             // in the list (under the mutex)
        std::list<std::shared_ptr<Member>>::iterator place;
        bool gone = false;  // the ticket is gone (on the executor)
        std::atomic<bool> evicted = false;
    };
    void leave(const std::shared_ptr<Member>& member);
    // The member to close for room: among those still waiting, the oldest
    // of the source with the most of them; end() when all have had their
    // verdict. Under the mutex.
    std::list<std::shared_ptr<Member>>::iterator choose_victim();

    std::size_t cap_;
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Member>> members_;
};

}  // namespace vondik::server
