#include "pollable.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace vondik::forward_io {

namespace asio = boost::asio;

// Its own open file, not a duplicate of the descriptor: Asio makes every
// descriptor it waits on non-blocking, and a duplicate shares that flag with
// the shell that started the program, which would find its terminal
// non-blocking afterwards. Opening it non-blocking also keeps the open of a
// pipe whose other end has gone from waiting for it.
//
// A socket (rsync and git hand the client one end of a socket pair) cannot be
// reopened: a duplicate is waited on instead. Its flags are the socket's
// own, shared with nobody but the program that gave it.
std::optional<asio::posix::stream_descriptor> pollable_descriptor(const asio::any_io_executor& executor, int source,
                                                                  Direction direction) {
    const bool reading = direction == Direction::Read;
    struct stat st {};
    // A regular file's own open file would start at its beginning.
    if (!reading && ::fstat(source, &st) == 0 && S_ISREG(st.st_mode)) return std::nullopt;
    const std::string path = "/proc/self/fd/" + std::to_string(source);
    int fd = ::open(path.c_str(), (reading ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && ::fstat(source, &st) == 0 && S_ISSOCK(st.st_mode)) {
        fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return std::nullopt;
    // Asio accepts a descriptor that epoll refuses and fails only at the
    // first wait, so ask epoll first.
    const int probe = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = reading ? EPOLLIN : EPOLLOUT;
    const bool pollable = probe >= 0 && ::epoll_ctl(probe, EPOLL_CTL_ADD, fd, &ev) == 0;
    if (probe >= 0) ::close(probe);
    asio::posix::stream_descriptor waitable(executor);
    boost::system::error_code ec;
    if (pollable) waitable.assign(fd, ec);
    if (!pollable || ec) {
        ::close(fd);
        return std::nullopt;
    }
    return waitable;
}

}  // namespace vondik::forward_io
