// The queue between a blocking thread and a coroutine: order, the bound,
// and every way a side can be left waiting.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "concurrency/thread_queue.hpp"

namespace {

namespace asio = boost::asio;
using vondik::concurrency::ThreadQueue;
using namespace std::chrono_literals;

// Runs `body` as the consumer coroutine on `ioc` until it returns.
template <class F>
void run_consumer(asio::io_context& ioc, F body) {
    bool done = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            co_await body();
            done = true;
        },
        asio::detached);
    ioc.run();
    ASSERT_TRUE(done);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// A consumer that sometimes stalls makes the producer block on a full queue
// and be woken again many times; every item must arrive once, in order, and
// the producer must never have more than `capacity` items waiting.
TEST(ThreadQueue, KeepsOrderAndBoundAcrossManyBlockedPushes) {
    constexpr int kItems = 20000;
    constexpr std::size_t kCapacity = 8;
    asio::io_context ioc(1);
    ThreadQueue<int> queue(ioc.get_executor(), kCapacity);
    std::atomic<int> pushed{0};
    std::atomic<int> popped{0};
    std::atomic<int> most_waiting{0};
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) {
            ASSERT_TRUE(queue.push(i));
            const int waiting = pushed.fetch_add(1) + 1 - popped.load();
            int seen = most_waiting.load();
            while (waiting > seen && !most_waiting.compare_exchange_weak(seen, waiting)) {}
        }
    });
    run_consumer(ioc, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
            auto item = co_await queue.pop();
            EXPECT_TRUE(item.has_value());
            if (!item) break;
            EXPECT_EQ(*item, i);
            popped.fetch_add(1);
            if (i % 1000 == 999) co_await sleep_for(2ms);  // let the queue fill up
        }
    });
    producer.join();
    EXPECT_EQ(popped.load(), kItems);
    // One more than the bound is possible: an item popped between the
    // producer's push and its count.
    EXPECT_LE(most_waiting.load(), static_cast<int>(kCapacity) + 1);
}

TEST(ThreadQueue, TryPushRefusesWhenFullAndTheItemsStayInOrder) {
    asio::io_context ioc(1);
    ThreadQueue<int> queue(ioc.get_executor(), 3);
    EXPECT_TRUE(queue.try_push(1));
    EXPECT_TRUE(queue.try_push(2));
    EXPECT_TRUE(queue.try_push(3));
    EXPECT_FALSE(queue.try_push(4));
    run_consumer(ioc, [&]() -> asio::awaitable<void> {
        for (int expected : {1, 2, 3}) {
            auto item = co_await queue.pop();
            EXPECT_EQ(item, std::optional<int>(expected));
        }
        EXPECT_TRUE(queue.try_push(5));
        EXPECT_EQ(co_await queue.pop(), std::optional<int>(5));
    });
}

// The consumer changes the bound as it goes (a session's read-ahead follows
// its flow window): a raised bound releases a producer blocked on the old
// one, and a lowered one holds items back until fewer wait than it allows.
TEST(ThreadQueue, ANewCapacityTakesEffectAtOnce) {
    asio::io_context ioc(1);
    ThreadQueue<int> queue(ioc.get_executor(), 1);
    ASSERT_TRUE(queue.push(1));
    auto blocked = std::async(std::launch::async, [&] { return queue.push(2); });
    queue.set_capacity(2);
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "a raised bound must release the producer";
    EXPECT_TRUE(blocked.get());
    queue.set_capacity(1);
    EXPECT_FALSE(queue.try_push(3));
    run_consumer(ioc, [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await queue.pop(), std::optional<int>(1));
        EXPECT_FALSE(queue.try_push(3)) << "one item waits, as many as the lowered bound allows";
        EXPECT_EQ(co_await queue.pop(), std::optional<int>(2));
        EXPECT_TRUE(queue.try_push(3));
        EXPECT_EQ(co_await queue.pop(), std::optional<int>(3));
    });
}

// The consumer waits on an empty queue; an item pushed later by the thread
// must wake it (the doorbell), however the two are timed.
TEST(ThreadQueue, AWaitingConsumerIsWokenByEachPush) {
    asio::io_context ioc(1);
    ThreadQueue<int> queue(ioc.get_executor(), 4);
    std::thread producer([&] {
        for (int i = 0; i < 200; ++i) {
            if (i % 2 == 0) std::this_thread::sleep_for(100us);
            ASSERT_TRUE(queue.push(i));
        }
    });
    run_consumer(ioc, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) EXPECT_EQ(co_await queue.pop(), std::optional<int>(i));
    });
    producer.join();
}

TEST(ThreadQueue, CloseReleasesABlockedProducerAndRefusesLaterItems) {
    asio::io_context ioc(1);
    ThreadQueue<int> queue(ioc.get_executor(), 1);
    ASSERT_TRUE(queue.push(1));
    auto blocked = std::async(std::launch::async, [&] { return queue.push(2); });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout) << "a push into a full queue must wait";
    queue.close();
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(queue.push(3));
    EXPECT_FALSE(queue.try_push(4));
    run_consumer(ioc, [&]() -> asio::awaitable<void> { EXPECT_EQ(co_await queue.pop(), std::nullopt); });
}

TEST(ThreadQueue, CloseEndsAWaitingPop) {
    asio::io_context ioc(1);
    ThreadQueue<int> queue(ioc.get_executor(), 4);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            co_await sleep_for(20ms);
            queue.close();
        },
        asio::detached);
    run_consumer(ioc, [&]() -> asio::awaitable<void> { EXPECT_EQ(co_await queue.pop(), std::nullopt); });
}

// A reader thread blocked in a push may be the last owner of the queue, long
// after the session and its io_context have gone: nothing of the io_context
// may be left to touch (ASan reports a use after free otherwise).
TEST(ThreadQueue, AProducerThatOutlivesTheExecutorTouchesNothingOfIt) {
    std::shared_ptr<ThreadQueue<int>> queue;
    std::future<bool> blocked;
    {
        asio::io_context ioc(1);
        queue = std::make_shared<ThreadQueue<int>>(ioc.get_executor(), 1);
        ASSERT_TRUE(queue->push(1));
        blocked = std::async(std::launch::async, [q = queue] { return q->push(2); });
        run_consumer(ioc, [&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await queue->pop(), 1);
            EXPECT_EQ(co_await queue->pop(), 2);  // waits for the blocked push
            queue->close();
        });
    }
    // The io_context is gone; the producer goes on and drops the last copy.
    EXPECT_FALSE(queue->push(3));
    EXPECT_FALSE(queue->try_push(4));
    queue.reset();
    EXPECT_TRUE(blocked.get());
}

}  // namespace
