#include "stdio_stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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

Result<StdioStream> StdioStream::open(const asio::any_io_executor& executor, int input, int output) {
    Side in{pollable_descriptor(executor, input, Direction::Read), input};
    if (!in.own && !stdio_never_waits(input)) return Error::msg("standard input cannot be waited on");
    Side out{pollable_descriptor(executor, output, Direction::Write), output};
    if (!out.own && !stdio_never_waits(output)) return Error::msg("standard output cannot be waited on");
    return StdioStream(std::move(in), std::move(out));
}

asio::awaitable<Result<std::size_t>> StdioStream::read_some(std::span<std::uint8_t> buffer) {
    if (input_.own) {
        auto [ec, n] = co_await input_.own->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                            asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return Error::from(ec).context("failed to read standard input");
        co_return n;
    }
    // In place: a file, which gives what it has at once.
    for (;;) {
        const ssize_t n = ::read(input_.fd, buffer.data(), buffer.size());
        if (n >= 0) co_return static_cast<std::size_t>(n);
        if (errno != EINTR) co_return Error::from_os(errno).context("failed to read standard input");
    }
}

asio::awaitable<Result<void>> StdioStream::write_all(ByteView bytes) {
    if (output_shut_) co_return Error::msg("standard output is closed");
    if (output_.own) {
        auto [ec, n] = co_await asio::async_write(*output_.own, asio::buffer(bytes.data(), bytes.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return Error::from(ec).context("failed to write standard output");
        co_return Result<void>{};
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(output_.fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) co_return Error::from_os(errno).context("failed to write standard output");
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    co_return Result<void>{};
}

Result<void> StdioStream::shut_write() {
    if (output_shut_) return {};
    output_shut_ = true;
    // A socket's other descriptors (our input among them) would keep it
    // open: its end is sent by shutting it down.
    if (stdio_is_socket(output_.fd)) ::shutdown(output_.fd, SHUT_WR);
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
