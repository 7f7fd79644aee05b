#pragma once
// The connections that have not logged in yet, oldest first, with a cap.
//
// A flood of connections that never finish their login must not starve the
// real user, so at the cap the oldest connection still waiting is closed to
// make room for the newest: a client that logs in promptly gets through
// however many half-open connections arrive around it.
//
// Shared by every session, on every thread. A connection is closed on its
// own executor (the io_context its task runs on), by the function it gave
// when it joined.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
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

    private:
        friend class PendingLogins;
        Ticket(PendingLogins* owner, std::shared_ptr<Member> member) : owner_(owner), member_(std::move(member)) {}
        PendingLogins* owner_;
        std::shared_ptr<Member> member_;
    };

    // Joins at the end of the list. At the cap the oldest member is closed
    // (`close` posted to its executor) and taken off the list. Call on the
    // new connection's executor; `close` must stay callable until the
    // ticket is gone.
    [[nodiscard]] Ticket join(boost::asio::any_io_executor executor, std::function<void()> close);

    [[nodiscard]] std::size_t size() const;

private:
    struct Member {
        boost::asio::any_io_executor executor;
        std::function<void()> close;
        bool present = false;  // in the list (under the mutex)
        std::list<std::shared_ptr<Member>>::iterator place;
        bool gone = false;  // the ticket is gone (on the executor)
        std::atomic<bool> evicted = false;
    };
    void leave(const std::shared_ptr<Member>& member);

    std::size_t cap_;
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Member>> members_;
};

}  // namespace vondik::server
