#pragma once
// The client's bytes on their way to the program's input (its terminal, or
// the pipe of a command without one), written on the session's own event
// loop.
//
// A keystroke is written at once: when nothing waits, push() writes to the
// non-blocking descriptor itself, and only what it does not take (its
// buffer full: a program that does not read) waits, in order, for
// write_waiting() to write it once the descriptor has room.
//
// What waits is bounded: after a push the session waits for room (it stops
// reading from the connection) while more than kMaxQueuedInput bytes wait,
// and goes on once they have been written down to half.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytes.hpp"
#include "concurrency/wakeup.hpp"

namespace vondik::server {

// Client bytes waiting for the program's input, at most (plus the one
// message that went over): more than any typist or paste needs, and a peer
// that sends faster than its program reads is held back by TCP instead of
// by memory.
inline constexpr std::size_t kMaxQueuedInput = 256 * 1024;

class InputWriter {
public:
    // `input` is the pty master or the write end of the command's input
    // pipe, non-blocking; it outlives this.
    explicit InputWriter(boost::asio::posix::stream_descriptor& input)
            : input_(input), waiting_(input.get_executor()), room_(input.get_executor()) {}
    InputWriter(const InputWriter&) = delete;
    InputWriter& operator=(const InputWriter&) = delete;

    // False once the program takes no more input (a write failed). Copies
    // the bytes only when they have to wait.
    bool push(ByteView bytes);
    // Whether wait_for_room() would wait: more than the bound waits.
    [[nodiscard]] bool over_bound() const noexcept { return waiting_bytes() > kMaxQueuedInput; }
    // After a push: returns at once while what waits is within the bound,
    // else once it has been written down to half; false once the program
    // takes no more input, or when the wait is cancelled.
    boost::asio::awaitable<bool> wait_for_room();
    // Writes what waits whenever the descriptor has room, for as long as the
    // session lasts (until cancelled) or until a write fails.
    boost::asio::awaitable<void> write_waiting();
    // The input has ended: once what waits has been written, the descriptor
    // is closed, so the reader sees the end. Bytes pushed later are dropped.
    // (A command's pipe; a terminal stays open.)
    void finish();

private:
    [[nodiscard]] std::size_t waiting_bytes() const noexcept { return pending_.size() - written_; }
    // Writes what waits without waiting; false when a write failed.
    bool write_now();

    boost::asio::posix::stream_descriptor& input_;
    // Waiting bytes are pending_[written_..].
    std::vector<std::uint8_t> pending_;
    std::size_t written_ = 0;
    bool failed_ = false;
    bool finished_ = false;  // close once drained
    // Closes the descriptor when finished and drained.
    void close_if_finished();
    concurrency::Wakeup waiting_;  // bytes wait for the writer
    concurrency::Wakeup room_;     // drained to half, or failed: the session may go on
};

}  // namespace vondik::server
