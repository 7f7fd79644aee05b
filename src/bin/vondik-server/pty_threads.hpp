#pragma once
// The two blocking threads of a terminal session and the queues that connect
// them to the session's coroutine.
//
//   reader thread --PtyEvent--> event queue (bounded, 64) --> session task
//   session task  --bytes-----> input queue (bounded, 256 KiB) --> writer thread
//
// Both threads are detached. They share the session's one descriptor on the
// pty master and watch its stop signal (PtyDescriptors), so neither outlives
// the session even when some other process still holds the terminal open.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "concurrency/thread_queue.hpp"
#include "pty.hpp"
#include "result.hpp"

namespace vondik::server {

inline constexpr std::size_t kPtyReadSize = 8192;
// Client bytes waiting for the terminal, at most (plus the one message that
// went over): more than any typist or paste needs, and a peer that sends
// faster than its shell reads is held back by TCP instead of by memory.
inline constexpr std::size_t kMaxQueuedInput = 256 * 1024;
inline constexpr std::size_t kEventChannelCapacity = 64;

struct PtyOutput {
    std::vector<std::uint8_t> bytes;  // one read, 1 to 8192 bytes
};
struct PtyEof {};
struct PtyReadError {
    std::string message;
};
using PtyEvent = std::variant<PtyOutput, PtyEof, PtyReadError>;

using PtyEvents = concurrency::ThreadQueue<PtyEvent>;

// Client bytes on their way to the terminal. One producer (the session task,
// which waits only for room) and one consumer (the writer thread).
//
// A keystroke need not wake the writer thread: when nothing is queued and the
// writer is idle, push() writes to a non-blocking terminal descriptor itself,
// and only what the terminal does not take at once (or a write that fails)
// is left to the writer thread. Order is kept because the direct write only
// happens when nothing else is queued or in the writer's hands.
//
// The queue is bounded: after a push the session task waits for room (it
// stops reading from the connection) while more than kMaxQueuedInput bytes
// are queued, and the writer wakes it once it has drained them to half.
class InputQueue {
public:
    // `executor` is the session task's: where a wait for room resumes.
    explicit InputQueue(const boost::asio::any_io_executor& executor)
            : room_(std::make_unique<Doorbell>(executor, 1)) {}

    // From now on push() may write to `terminal` directly; it must be in
    // non-blocking mode and stay open until close().
    void write_directly_to(int terminal);
    // False once the writer has stopped: the terminal takes no more input.
    // Copies the bytes only when they have to wait.
    bool push(std::span<const std::uint8_t> bytes);
    // The session task, after a push: returns at once while the queue is
    // within its bound, else once the writer has drained it to half; false
    // once the writer has stopped (or the wait was cancelled).
    boost::asio::awaitable<bool> wait_for_room();
    // Whether wait_for_room() would wait: more than the bound is queued.
    [[nodiscard]] bool over_bound();
    // Blocks for the next chunk; nullopt when closed and drained.
    std::optional<std::vector<std::uint8_t>> pop();
    // The producer is done; the writer stops after what is queued. Called on
    // the session's executor, with no wait for room pending.
    void close();
    // The writer has stopped.
    void writer_stopped();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::vector<std::uint8_t>> chunks_;
    bool closed_ = false;
    bool writer_gone_ = false;
    bool writer_idle_ = false;  // waiting in pop() with nothing in hand
    int direct_fd_ = -1;
    std::size_t queued_bytes_ = 0;
    bool producer_waiting_ = false;
    // Rung by the writer when the waiting session task may go on.
    // Gone once close() returns, so that the writer thread, which may outlive
    // the session and its executor, never touches either.
    using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::unique_ptr<Doorbell> room_;
};

// The two descriptors of a session that its task and both threads use: the
// pty master and an eventfd that tells the threads to stop. A session holds
// these two and its connection, and nothing else.
//
// Shared, never duplicated: the terminal and each thread hold a shared_ptr,
// and the descriptors are closed by the destructor, when the last holder
// lets go. So a thread never polls, reads or writes a descriptor number that
// has been closed (and perhaps reused by another session meanwhile), however
// long it runs after the session has ended; stop() only signals, it closes
// nothing. The descriptors never change after open(), so reading them needs
// no lock.
class PtyDescriptors {
public:
    // Takes over `master` and opens the stop eventfd.
    [[nodiscard]] static Result<std::shared_ptr<PtyDescriptors>> open(UniqueFd master);

    [[nodiscard]] int master() const noexcept { return master_.get(); }
    // Readable (POLLIN) once stop() has been called, and from then on: no
    // one reads the count back.
    [[nodiscard]] int stop_signal() const noexcept { return stop_.get(); }
    // Tells both threads to stop; any thread, idempotent.
    void stop() noexcept;

private:
    PtyDescriptors(UniqueFd master, UniqueFd stop) noexcept : master_(std::move(master)), stop_(std::move(stop)) {}

    UniqueFd master_;
    UniqueFd stop_;
};

// Start the detached threads, each holding `fds` until it ends.
[[nodiscard]] Result<void> start_reader(std::shared_ptr<const PtyDescriptors> fds, std::shared_ptr<PtyEvents> events);
[[nodiscard]] Result<void> start_writer(std::shared_ptr<const PtyDescriptors> fds, std::shared_ptr<InputQueue> input);

}  // namespace vondik::server
