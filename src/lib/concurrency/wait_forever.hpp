#pragma once
// A coroutine that only ends when it is cancelled: the branch of a race
// (`a || b`) that has nothing more to do but must not win it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace vondik::concurrency {

// Waits until cancelled.
inline boost::asio::awaitable<void> wait_forever() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::steady_clock::time_point::max());
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace vondik::concurrency
