#pragma once
// A wake-up between coroutines on one single-threaded executor: one side
// notifies, the other waits for it (or for a deadline). A notification given
// while nobody waits is kept for the next wait, so none is lost; several
// before a wait count as one.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace vondik::concurrency {

class Wakeup {
public:
    explicit Wakeup(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    void notify() {
        pending_ = true;
        timer_.cancel();
    }

    // Returns when notified (at once if a notification is pending) or at
    // `deadline`: true, or false when the waiting coroutine is being
    // cancelled. One waiter at a time.
    boost::asio::awaitable<bool> wait_until(
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
        if (!pending_) {
            timer_.expires_at(deadline);
            (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        // A waiter being cancelled leaves a notification for the next one.
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
        pending_ = false;
        co_return true;
    }

private:
    boost::asio::steady_timer timer_;
    bool pending_ = false;
};

}  // namespace vondik::concurrency
