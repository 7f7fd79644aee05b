#include "pty_threads.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vondik::server {
namespace {

// Waits until `fd` is ready for `events` or the session stops; false on stop.
bool wait_ready(int fd, short events, int stop) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (p[1].revents != 0) return false;
        if (p[0].revents != 0) return true;
    }
}

// Writes as much of `bytes` as the terminal takes without waiting and
// returns how much that was; when short, errno says why (EAGAIN: full).
std::size_t write_without_waiting(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            errno = EIO;  // a terminal that takes nothing is broken
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    return done;
}

// Blocks this thread (never a runtime thread) until the event is queued;
// false when the session has closed the channel.
bool send_event(PtyEvents& events, PtyEvent event) { return events.push(std::move(event)); }

void reader_main(const std::shared_ptr<const PtyDescriptors>& fds, const std::shared_ptr<PtyEvents>& events) {
    const int master = fds->master();
    std::vector<std::uint8_t> buf(kPtyReadSize);
    for (;;) {
        // Read first and wait only when there is nothing: while output flows
        // this costs one system call per chunk, not two.
        const ssize_t n = ::read(master, buf.data(), buf.size());
        if (n > 0) {
            if (!send_event(*events, PtyOutput{{buf.begin(), buf.begin() + n}})) return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_ready(master, POLLIN, fds->stop_signal())) return;
            continue;
        }
        // Linux reports EIO once every process on the terminal side has
        // closed it: that is the end of the output.
        if (n == 0 || errno == EIO) {
            send_event(*events, PtyEof{});
            return;
        }
        send_event(*events, PtyReadError{std::strerror(errno)});
        return;
    }
}

bool write_all(int fd, int stop, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    for (;;) {
        done += write_without_waiting(fd, {bytes.data() + done, bytes.size() - done});
        if (done == bytes.size()) return true;
        if (errno != EAGAIN || !wait_ready(fd, POLLOUT, stop)) return false;
    }
}

void writer_main(const std::shared_ptr<const PtyDescriptors>& fds, const std::shared_ptr<InputQueue>& input) {
    while (auto chunk = input->pop()) {
        if (!write_all(fds->master(), fds->stop_signal(), *chunk)) break;
    }
    input->writer_stopped();
}

}  // namespace

void InputQueue::write_directly_to(int terminal) {
    std::lock_guard lock(mutex_);
    direct_fd_ = terminal;
}

bool InputQueue::push(std::span<const std::uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        if (writer_gone_) return false;
        if (direct_fd_ >= 0 && writer_idle_ && chunks_.empty()) {
            // What the terminal does not take now (full, or failing) is left
            // to the writer thread, which waits for room or handles the error.
            const std::size_t done = write_without_waiting(direct_fd_, bytes);
            if (done == bytes.size()) return true;
            bytes = bytes.subspan(done);
        }
        chunks_.emplace_back(bytes.begin(), bytes.end());
        queued_bytes_ += bytes.size();
    }
    ready_.notify_one();
    return true;
}

bool InputQueue::over_bound() {
    std::lock_guard lock(mutex_);
    return queued_bytes_ > kMaxQueuedInput;
}

boost::asio::awaitable<bool> InputQueue::wait_for_room() {
    for (;;) {
        Doorbell* room = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (writer_gone_ || !room_) co_return false;
            if (queued_bytes_ <= kMaxQueuedInput) co_return true;
            producer_waiting_ = true;
            room = room_.get();
        }
        auto [ec] = co_await room->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return false;
    }
}

std::optional<std::vector<std::uint8_t>> InputQueue::pop() {
    std::unique_lock lock(mutex_);
    writer_idle_ = true;
    ready_.wait(lock, [this] { return !chunks_.empty() || closed_; });
    writer_idle_ = false;
    if (chunks_.empty()) return std::nullopt;
    auto chunk = std::move(chunks_.front());
    chunks_.pop_front();
    queued_bytes_ -= chunk.size();
    if (producer_waiting_ && queued_bytes_ <= kMaxQueuedInput / 2) {
        producer_waiting_ = false;
        // Under the lock: close() may not take the doorbell away meanwhile.
        if (room_) room_->try_send(boost::system::error_code{});
    }
    return chunk;
}

void InputQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        room_.reset();
    }
    ready_.notify_all();
}

void InputQueue::writer_stopped() {
    std::lock_guard lock(mutex_);
    writer_gone_ = true;
    chunks_.clear();
    queued_bytes_ = 0;
    if (std::exchange(producer_waiting_, false) && room_) room_->try_send(boost::system::error_code{});
}

Result<std::shared_ptr<PtyDescriptors>> PtyDescriptors::open(UniqueFd master) {
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return Error::from_os(errno).context("failed to open the terminal's stop signal");
    return std::shared_ptr<PtyDescriptors>(new PtyDescriptors(std::move(master), std::move(stop)));
}

void PtyDescriptors::stop() noexcept {
    // The count only grows, and a count above zero is the signal: a second
    // call changes nothing the threads can see.
    const std::uint64_t one = 1;
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {}
}

namespace {

// Starts `body(fds, shared)` on a detached thread, which holds both until it
// returns; `what` names the thread in errors.
template <class Body, class Shared>
Result<void> start_thread(const char* what, Body body, std::shared_ptr<const PtyDescriptors> fds,
                          std::shared_ptr<Shared> shared) {
    try {
        std::thread([body, fds = std::move(fds), shared = std::move(shared)] { body(fds, shared); }).detach();
    } catch (const std::system_error&) {
        return Error::from_exception(std::current_exception())
            .context(std::string("failed to start the terminal ") + what);
    }
    return {};
}

}  // namespace

Result<void> start_reader(std::shared_ptr<const PtyDescriptors> fds, std::shared_ptr<PtyEvents> events) {
    return start_thread("reader", reader_main, std::move(fds), std::move(events));
}

Result<void> start_writer(std::shared_ptr<const PtyDescriptors> fds, std::shared_ptr<InputQueue> input) {
    return start_thread("writer", writer_main, std::move(fds), std::move(input));
}

}  // namespace vondik::server
