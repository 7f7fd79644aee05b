#include "input_writer.hpp"

#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vondik::server {

bool InputWriter::push(ByteView bytes) {
    if (failed_) return false;
    if (finished_) return true;
    const bool was_empty = waiting_bytes() == 0;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    // Only when nothing waited: else the new bytes would overtake it. (A
    // writer already waits for room then.)
    if (was_empty) {
        if (!write_now()) return false;
        if (waiting_bytes() > 0) waiting_.notify();
    }
    return true;
}

bool InputWriter::write_now() {
    while (waiting_bytes() > 0) {
        const ssize_t n = ::write(input_.native_handle(), pending_.data() + written_, waiting_bytes());
        if (n > 0) {
            written_ += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            break;
        } else {
            // Linux answers EIO once the terminal's other side has closed (a
            // pipe, EPIPE once its reader has); input that is taken nowhere
            // is as broken.
            failed_ = true;
            room_.notify();
            return false;
        }
    }
    if (written_ == pending_.size()) {
        pending_.clear();
        written_ = 0;
    } else if (written_ >= pending_.size() / 2) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(written_));
        written_ = 0;
    }
    if (waiting_bytes() <= kMaxQueuedInput / 2) room_.notify();
    return true;
}

void InputWriter::finish() {
    finished_ = true;
    close_if_finished();
}

void InputWriter::close_if_finished() {
    if (!finished_ || (waiting_bytes() > 0 && !failed_) || !input_.is_open()) return;
    boost::system::error_code ignored;
    input_.close(ignored);
    room_.notify();
}

boost::asio::awaitable<bool> InputWriter::wait_for_room() {
    for (;;) {
        if (failed_) co_return false;
        if (!over_bound()) co_return true;
        const bool woken = co_await room_.wait_until();
        if (!woken) co_return false;
    }
}

boost::asio::awaitable<void> InputWriter::write_waiting() {
    using boost::asio::posix::descriptor_base;
    for (;;) {
        while (waiting_bytes() == 0) {
            if (!co_await waiting_.wait_until()) co_return;
        }
        // Write first, then wait at once: the event loop reports room by
        // edges, and an edge that came while nobody waited (the descriptor
        // drained after push() found it full) would be lost to a wait that
        // started later.
        if (!write_now()) co_return;
        if (waiting_bytes() == 0) {
            close_if_finished();
            continue;
        }
        auto [ec] =
            co_await input_.async_wait(descriptor_base::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == boost::asio::error::operation_aborted) co_return;
        if (ec) {
            failed_ = true;
            room_.notify();
            co_return;
        }
    }
}

}  // namespace vondik::server
