#pragma once
// A bounded first-in-first-out queue from one plain thread (a pty reader,
// an input reader) to one coroutine on an Asio executor.
//
// Its point is how rarely either side has to wake the other. The coroutine
// takes what is queued without any handler, post or thread hop, and waits on
// a doorbell only when the queue is empty; the producer rings it only when
// the consumer is actually waiting. A producer blocked on a full queue is
// woken once the consumer has drained it to half, not at every free slot, so
// under a steady flow the two sides alternate in batches instead of handing
// over one item per wake-up. Order and the bound are those of a plain
// channel: never more than the capacity of the moment wait.
//
// The producer thread may outlive the consumer and its executor (a detached
// reader blocked in read(2) when the session ends), so the doorbell, which
// belongs to the executor's io_context, goes with close(): after it the
// producer touches nothing of the executor's.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vondik::concurrency {

template <class T>
class ThreadQueue {
public:
    ThreadQueue(const boost::asio::any_io_executor& executor, std::size_t capacity)
            : capacity_(capacity), doorbell_(std::make_unique<Doorbell>(executor, 1)) {}

    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    // Producer thread (never a thread of the consumer's executor): waits
    // while the queue is full; false once it has been closed (the item is
    // then dropped).
    bool push(T item) {
        std::unique_lock lock(mutex_);
        while (items_.size() >= capacity_ && !closed_) {
            producer_waiting_ = true;
            room_.wait(lock);
        }
        producer_waiting_ = false;
        if (closed_) return false;
        items_.push_back(std::move(item));
        release_and_ring(lock);
        return true;
    }

    // The consumer: how many items may wait from now on (at least 1). A
    // producer blocked on a full queue goes on once the new bound allows.
    void set_capacity(std::size_t capacity) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            capacity_ = std::max<std::size_t>(capacity, 1);
            wake = producer_waiting_ && items_.size() < capacity_;
        }
        if (wake) room_.notify_one();
    }

    // Any thread, the consumer's included; never waits. False when the
    // queue is full or closed (the item is then dropped).
    bool try_push(T item) {
        std::unique_lock lock(mutex_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        release_and_ring(lock);
        return true;
    }

    // The consumer: the next item, or nullopt once the queue is closed or
    // the wait is cancelled.
    boost::asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            Doorbell* doorbell = nullptr;
            {
                std::unique_lock lock(mutex_);
                if (closed_) co_return std::nullopt;
                if (!items_.empty()) {
                    std::optional<T> item(std::move(items_.front()));
                    items_.pop_front();
                    const bool wake = producer_waiting_ && items_.size() <= capacity_ / 2;
                    lock.unlock();
                    if (wake) room_.notify_one();
                    co_return item;
                }
                consumer_waiting_ = true;
                doorbell = doorbell_.get();
            }
            // Only close(), on this executor, takes the doorbell away, and it
            // cancels this wait first.
            auto [ec] = co_await doorbell->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return std::nullopt;
        }
    }

    // The consumer is done: queued items are dropped, a blocked producer
    // returns false, and a waiting pop ends with nullopt. Called on the
    // consumer's executor.
    void close() {
        std::unique_ptr<Doorbell> doorbell;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            items_.clear();
            doorbell = std::move(doorbell_);
        }
        room_.notify_all();
        if (doorbell) {
            doorbell->cancel();
            doorbell->close();
        }
    }

private:
    void release_and_ring(std::unique_lock<std::mutex>& lock) {
        // The doorbell holds one ring, so a ring that comes before the
        // consumer has started waiting on it is not lost. Rung under the
        // lock, so that close() cannot take it away meanwhile (try_send
        // never waits).
        if (std::exchange(consumer_waiting_, false) && doorbell_) doorbell_->try_send(boost::system::error_code{});
        lock.unlock();
    }

    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::deque<T> items_;
    bool closed_ = false;
    bool producer_waiting_ = false;
    bool consumer_waiting_ = false;
    using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::unique_ptr<Doorbell> doorbell_;
};

}  // namespace vondik::concurrency
