#include "terminal.hpp"

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

namespace vondik::server {

Result<PtyPair> open_pty(std::uint16_t cols, std::uint16_t rows) {
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    int master_fd = -1;
    int terminal_fd = -1;
    if (::openpty(&master_fd, &terminal_fd, nullptr, nullptr, &ws) != 0) {
        return Error::from_os(errno).context("failed to open a pseudo-terminal");
    }
    PtyPair pair{sys::UniqueFd(master_fd), sys::UniqueFd(terminal_fd), {}};
    ::fcntl(pair.master.get(), F_SETFD, FD_CLOEXEC);

    char name[64];
    if (::ptsname_r(pair.master.get(), name, sizeof name) != 0) {
        return Error::from_os(errno).context("failed to open a pseudo-terminal");
    }
    pair.terminal_name = name;
    return pair;
}

Result<void> resize_pty(int master, std::uint16_t cols, std::uint16_t rows) {
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0)
        return Error::from_os(errno).context("failed to resize the pseudo-terminal");
    return {};
}

}  // namespace vondik::server
