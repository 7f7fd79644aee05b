#include "raw_mode.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vondik::client {
namespace {

// One guard exists at a time; the signal handlers need the saved state
// without an object, so it lives here.
int g_fd = -1;
bool g_own_fd = false;
termios g_saved{};
constexpr int kRestoringSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[3];

}  // namespace

void restore_and_reraise(int sig) {
    RawModeGuard::restore_now();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void RawModeGuard::restore_now() noexcept {
    if (g_fd >= 0) ::tcsetattr(g_fd, TCSANOW, &g_saved);
}

Result<RawModeGuard> RawModeGuard::enter() {
    int fd = STDIN_FILENO;
    bool own = false;
    if (::isatty(fd) != 1) {
        fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return Error::from_os(errno);
        own = true;
    }
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) {
        const int err = errno;
        if (own) ::close(fd);
        return Error::from_os(err);
    }
    termios raw = saved;
    ::cfmakeraw(&raw);
    g_fd = fd;
    g_own_fd = own;
    g_saved = saved;
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
        struct sigaction sa {};
        sa.sa_handler = restore_and_reraise;
        sigemptyset(&sa.sa_mask);
        ::sigaction(kRestoringSignals[i], &sa, &g_previous[i]);
    }
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        const int err = errno;
        RawModeGuard undo;  // restores the handlers and closes the descriptor
        return Error::from_os(err);
    }
    return RawModeGuard{};
}

RawModeGuard::~RawModeGuard() {
    if (!active_) return;
    restore_now();
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
        ::sigaction(kRestoringSignals[i], &g_previous[i], nullptr);
    }
    if (g_own_fd) ::close(g_fd);
    g_fd = -1;
    g_own_fd = false;
}

}  // namespace vondik::client
