#include "stdio_stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "forward_io/pollable.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames (CONTRIBUTING).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vondik::forward_io {

namespace asio = boost::asio;

namespace {

// A file that never keeps a reader or writer waiting: read or written in
// place when epoll will not take it.
bool stdio_never_waits(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    // /dev/null (and its kind): a character device epoll refuses.
    struct stat null_st {};
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null_st) == 0 && st.st_rdev == null_st.st_rdev;
}

bool stdio_is_socket(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::optional<StdioStream::Side> StdioStream::side_of(const asio::any_io_executor& executor, int fd, bool reading) {
    if (stdio_is_socket(fd)) {
        // A duplicate, left blocking: only waited on (which changes no flag).
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return std::nullopt;
        asio::posix::stream_descriptor waitable(executor);
        boost::system::error_code ec;
        waitable.assign(own, ec);
        if (ec) {
            ::close(own);
            return std::nullopt;
        }
        return Side{std::move(waitable), fd, true};
    }
    auto own = pollable_descriptor(executor, fd, reading ? Direction::Read : Direction::Write);
    if (!own && !stdio_never_waits(fd)) return std::nullopt;
    return Side{std::move(own), fd, false};
}

Result<StdioStream> StdioStream::open(const asio::any_io_executor& executor, int input, int output) {
    auto in = side_of(executor, input, true);
    if (!in) return Error::msg("standard input cannot be waited on");
    auto out = side_of(executor, output, false);
    if (!out) return Error::msg("standard output cannot be waited on");
    return StdioStream(std::move(*in), std::move(*out));
}

asio::awaitable<Result<std::size_t>> StdioStream::read_some(std::span<std::uint8_t> buffer) {
    // In place: a file, which gives what it has at once.
    const int fd = input_.own ? input_.own->native_handle() : input_.fd;
    for (;;) {
        const ssize_t n =
            input_.socket ? ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) : ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) co_return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && input_.own) {
            // Readiness comes by edges: waited for only after nothing was there.
            auto [ec] = co_await input_.own->async_wait(asio::posix::stream_descriptor::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
            if (ec) co_return Error::from(ec).context("failed to read standard input");
            continue;
        }
        co_return Error::from_os(errno).context("failed to read standard input");
    }
}

asio::awaitable<Result<void>> StdioStream::write_all(ByteView bytes) {
    if (output_shut_) co_return Error::msg("standard output is closed");
    const int fd = output_.own ? output_.own->native_handle() : output_.fd;
    while (!bytes.empty()) {
        const ssize_t n = output_.socket ? ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                         : ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && output_.own) {
            auto [ec] = co_await output_.own->async_wait(asio::posix::stream_descriptor::wait_write,
                                                         asio::as_tuple(asio::use_awaitable));
            if (ec) co_return Error::from(ec).context("failed to write standard output");
            continue;
        }
        co_return Error::from_os(errno).context("failed to write standard output");
    }
    co_return Result<void>{};
}

Result<void> StdioStream::shut_write() {
    if (output_shut_) return {};
    output_shut_ = true;
    // A socket's other descriptors (our input among them) would keep it
    // open: its end is sent by shutting it down.
    if (output_.socket) ::shutdown(output_.fd, SHUT_WR);
    boost::system::error_code ignored;
    if (output_.own) output_.own->close(ignored);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return Error::from_os(errno).context("failed to open /dev/null");
    // dup2 closes the caller's open file (the last reference to a pipe's
    // end: its reader sees the end) and leaves /dev/null at its number.
    const int replaced = ::dup2(null_fd, output_.fd);
    const int err = errno;
    ::close(null_fd);
    if (replaced < 0) return Error::from_os(err).context("failed to close standard output");
    return {};
}

void StdioStream::close() {
    boost::system::error_code ignored;
    if (input_.own) input_.own->close(ignored);
    if (output_.own) output_.own->close(ignored);
}

}  // namespace vondik::forward_io
