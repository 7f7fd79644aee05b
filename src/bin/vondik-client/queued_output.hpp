#pragma once
// A command's output stream to a local descriptor, written as fast as the
// descriptor takes it: what it cannot take at once waits in the stream's
// own queue, so a reader that stops reading holds back only its own
// stream. The relay stops reading the connection while a queue is beyond
// its bound, so what waits here stays bounded (and the server's flow
// window then closes behind it).
//
// Writes go through an open file of our own, non-blocking, whenever one
// can be had (a pipe, a terminal, a socket); a descriptor that cannot be
// waited on (a regular file, /dev/null) is written in place, as it never
// makes us wait for a reader.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "bytes.hpp"
#include "concurrency/wakeup.hpp"
#include "result.hpp"

namespace vondik::client {

class QueuedOutput {
public:
    // What waits for a slow reader before the relay stops reading the
    // connection: about as much as ssh lets through for one stream.
    static constexpr std::size_t kBound = 2 * 1024 * 1024;

    // `fd` stays the caller's. `failed` is told once, when a write fails:
    // from then on what comes for this stream is dropped.
    QueuedOutput(const boost::asio::any_io_executor& executor, int fd, std::function<void(const Error&)> failed);

    // Writes what the descriptor takes now and queues the rest, behind
    // what is queued already.
    void write(ByteView bytes);
    [[nodiscard]] bool over_bound() const noexcept { return queued_ > kBound; }
    [[nodiscard]] bool gone() const noexcept { return gone_; }
    [[nodiscard]] std::size_t queued() const noexcept { return queued_; }

    // Writes the queue whenever the descriptor can take more, and notifies
    // `room` when it falls back within its bound; never returns but by
    // cancellation. One such writer at a time.
    boost::asio::awaitable<void> keep_writing(concurrency::Wakeup& room);
    // Returns once at most `most` bytes are queued (at once if so): true,
    // or false when being cancelled. One such waiter at a time.
    boost::asio::awaitable<bool> room(std::size_t most);
    // Writes what is queued, waiting for the reader as long as it takes:
    // the last thing before the program ends.
    void finish();

private:
    void write_now();
    void fail(const Error& error);

    std::optional<boost::asio::posix::stream_descriptor> own_;  // none: written in place
    int fd_;
    std::function<void(const Error&)> failed_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::size_t front_written_ = 0;  // of queue_.front()
    std::size_t queued_ = 0;
    bool gone_ = false;
    concurrency::Wakeup queued_more_;
    concurrency::Wakeup room_;
};

// A remote command's standard output and standard error, each with its own
// queue; one queue when both are the same open file (2>&1, or both on the
// terminal), so their order there stays the order they came in. Output that
// cannot be written is dropped from then on, with one warning on standard
// error while that can be written (never on standard output, which is the
// command's data): the other stream goes on, as ssh does.
class CommandOutputs {
public:
    CommandOutputs(const boost::asio::any_io_executor& executor, int output, int errors);
    CommandOutputs(const CommandOutputs&) = delete;
    CommandOutputs& operator=(const CommandOutputs&) = delete;

    void write(bool error_output, ByteView bytes) { of(error_output).write(bytes); }
    // Either stream's queue beyond its bound.
    [[nodiscard]] bool over_bound() const noexcept;
    boost::asio::awaitable<void> keep_writing(concurrency::Wakeup& room);
    boost::asio::awaitable<bool> room(bool error_output, std::size_t most) { return of(error_output).room(most); }
    [[nodiscard]] std::size_t queued(bool error_output) noexcept { return of(error_output).queued(); }
    void finish();

private:
    QueuedOutput& of(bool error_output) { return error_output && errors_ ? *errors_ : output_; }
    void output_failed(const Error& error);

    QueuedOutput output_;
    std::optional<QueuedOutput> errors_;  // none: the same file as the output
};

}  // namespace vondik::client
