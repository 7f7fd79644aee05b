#include "terminal_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "sys/read_now.hpp"

namespace vondik::client {

ssize_t read_waiting(int fd, std::span<std::uint8_t> buffer) {
    for (;;) {
        const sys::ReadNow read = sys::read_now(fd, buffer);
        switch (read.kind) {
        case sys::ReadNow::Kind::Bytes: return static_cast<ssize_t>(read.size);
        case sys::ReadNow::Kind::End: return 0;
        case sys::ReadNow::Kind::Failed: errno = read.error; return -1;
        case sys::ReadNow::Kind::Empty: break;
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);
    }
}

Result<void> write_output(int output, ByteView bytes) {
    const std::uint8_t* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t n = ::write(output, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{output, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (n < 0) return Error::from_os(errno).context("failed to write to standard output");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

namespace {

// Copies `source` into `sink` until either ends; closes `sink`.
void copy_main(int source, int sink) {
    // As much as a pipe holds at once: a file's bytes go in few writes.
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = read_waiting(source, buffer);
        if (n <= 0) break;
        if (write_output(sink, ByteView(buffer.data(), static_cast<std::size_t>(n)))) continue;
        break;  // the pipe is gone
    }
    ::close(sink);
}

}  // namespace

Result<int> null_input(bool command) {
    if (command) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Error::from_os(errno).context("failed to open /dev/null");
        return fd;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_os(errno).context("failed to create a pipe");
    return fds[0];  // fds[1] stays open, unused
}

Result<asio::posix::stream_descriptor> waitable_input(const asio::any_io_executor& executor, int source) {
    if (auto input = pollable_descriptor(executor, source, Direction::Read)) return std::move(*input);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_os(errno).context("failed to create a pipe");
    // Ours is read without waiting, like every input the relay reads; the
    // thread's end blocks.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    try {
        std::thread(copy_main, source, fds[1]).detach();
    } catch (const std::system_error& e) {
        ::close(fds[0]);
        ::close(fds[1]);
        return Error::runtime("failed to spawn thread: " + std::string(e.what()));
    }
    asio::posix::stream_descriptor input(executor);
    boost::system::error_code ec;
    input.assign(fds[0], ec);
    if (ec) {
        ::close(fds[0]);
        return Error::from(ec);
    }
    return input;
}

}  // namespace vondik::client
