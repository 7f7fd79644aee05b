#include "queued_output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string>
#include <utility>

#include "terminal_io.hpp"

namespace vondik::client {

namespace asio = boost::asio;

QueuedOutput::QueuedOutput(const asio::any_io_executor& executor, int fd, std::function<void(const Error&)> failed)
        : own_(pollable_descriptor(executor, fd, Direction::Write)),
          fd_(fd),
          failed_(std::move(failed)),
          queued_more_(executor),
          room_(executor) {}

namespace {

// What of `bytes` a non-blocking descriptor takes now: the count, or the
// failure.
Result<std::size_t> write_some(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n < 0) return Error::from_os(errno).context("failed to write to standard output");
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

void QueuedOutput::write(ByteView bytes) {
    if (gone_ || bytes.empty()) return;
    if (!own_) {
        if (auto w = write_output(fd_, bytes); !w) fail(w.error());
        return;
    }
    // In order: only when nothing waits are the bytes written at once.
    if (queue_.empty()) {
        auto written = write_some(own_->native_handle(), bytes);
        if (!written) return fail(written.error());
        bytes = bytes.subspan(*written);
        if (bytes.empty()) return;
    }
    queue_.emplace_back(bytes.begin(), bytes.end());
    queued_ += bytes.size();
    queued_more_.notify();
}

// As much of the queue as the descriptor takes without waiting.
void QueuedOutput::write_now() {
    while (!queue_.empty()) {
        const auto& front = queue_.front();
        auto written = write_some(own_->native_handle(), ByteView(front).subspan(front_written_));
        if (!written) return fail(written.error());
        front_written_ += *written;
        queued_ -= *written;
        if (front_written_ < front.size()) return;
        queue_.pop_front();
        front_written_ = 0;
    }
}

void QueuedOutput::fail(const Error& error) {
    gone_ = true;
    queue_.clear();
    queued_ = 0;
    front_written_ = 0;
    room_.notify();
    if (failed_) failed_(error);
}

asio::awaitable<void> QueuedOutput::keep_writing(concurrency::Wakeup& room) {
    for (;;) {
        if (queue_.empty()) {
            if (!co_await queued_more_.wait_until()) co_return;
            continue;
        }
        (void)co_await own_->async_wait(asio::posix::stream_descriptor::wait_write,
                                        asio::as_tuple(asio::use_awaitable));
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        // A failed wait shows as the write's failure.
        const bool was_over = over_bound();
        write_now();
        room_.notify();
        if (was_over && !over_bound()) room.notify();
    }
}

asio::awaitable<bool> QueuedOutput::room(std::size_t most) {
    while (queued_ > most) {
        if (!co_await room_.wait_until()) co_return false;
    }
    co_return true;
}

void QueuedOutput::finish() {
    while (!queue_.empty() && !gone_) {
        auto& front = queue_.front();
        const ByteView rest(front.data() + front_written_, front.size() - front_written_);
        if (auto w = write_output(own_->native_handle(), rest); !w) {
            fail(w.error());
            return;
        }
        queued_ -= rest.size();
        queue_.pop_front();
        front_written_ = 0;
    }
}

namespace {

bool same_file(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

CommandOutputs::CommandOutputs(const asio::any_io_executor& executor, int output, int errors)
        : output_(executor, output, [this](const Error& e) { output_failed(e); }) {
    if (!same_file(output, errors)) errors_.emplace(executor, errors, nullptr);
}

void CommandOutputs::output_failed(const Error& error) {
    QueuedOutput& errors = of(true);
    if (errors.gone()) return;
    const Error* why = error.cause() != nullptr ? error.cause() : &error;
    errors.write(bytes_of("vondik-client: the command's output could not be written (" + std::string(why->message()) +
                          "); the rest of it is dropped\n"));
}

bool CommandOutputs::over_bound() const noexcept {
    return output_.over_bound() || (errors_ && errors_->over_bound());
}

asio::awaitable<void> CommandOutputs::keep_writing(concurrency::Wakeup& room) {
    if (!errors_) co_return co_await output_.keep_writing(room);
    using namespace asio::experimental::awaitable_operators;
    co_await (output_.keep_writing(room) && errors_->keep_writing(room));
}

void CommandOutputs::finish() {
    output_.finish();
    if (errors_) errors_->finish();
}

}  // namespace vondik::client
