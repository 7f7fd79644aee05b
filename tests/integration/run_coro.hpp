#pragma once
// Runs one coroutine on a test's io_context until it returns, and gives
// back what it returned; a coroutine still running after `limit` fails the
// test (a safety net: the tests wait for what they expect, never for a
// time). Its value need not be default-constructible (a socket, a Result).

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vondik::test {

template <class T>
boost::asio::awaitable<void> keep_result_of(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

template <class T>
T run_coro(boost::asio::io_context& ioc, boost::asio::awaitable<T> task,
           std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    // Named first: GCC 12, a coroutine called in co_spawn's arguments (CONTRIBUTING).
    auto wrapped = keep_result_of(std::move(task), result);
    boost::asio::co_spawn(ioc, std::move(wrapped), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    ioc.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(std::chrono::milliseconds(100));
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("the coroutine did not finish in time");
    return std::move(*result);
}

}  // namespace vondik::test
