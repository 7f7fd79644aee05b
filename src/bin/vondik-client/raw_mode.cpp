#include "raw_mode.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <system_error>

namespace vondik::client {
namespace {

// One guard exists at a time; the signal handlers need the saved state
// without an object, so it lives here.
int g_fd = -1;
bool g_own_fd = false;
termios g_saved{};
constexpr int kRestoringSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[3];

Error os_error(int err) { return Error::from(std::error_code(err, std::system_category())); }

void restore_and_reraise(int sig) {
    RawModeGuard::restore_now();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::optional<TerminalSize> size_of(int fd) {
    winsize ws{};
    if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    return TerminalSize{ws.ws_col, ws.ws_row};
}

std::optional<std::uint16_t> tput(const char* what) {
    const std::string command = std::string("tput ") + what + " 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    unsigned value = 0;
    const int got = std::fscanf(p, "%u", &value);
    const int status = ::pclose(p);
    if (got != 1 || status != 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

void RawModeGuard::restore_now() noexcept {
    if (g_fd >= 0) ::tcsetattr(g_fd, TCSANOW, &g_saved);
}

Result<RawModeGuard> RawModeGuard::enter() {
    int fd = STDIN_FILENO;
    bool own = false;
    if (::isatty(fd) != 1) {
        fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return os_error(errno);
        own = true;
    }
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) {
        const int err = errno;
        if (own) ::close(fd);
        return os_error(err);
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
        return os_error(err);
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

std::optional<TerminalSize> query_terminal_size() {
    const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        const auto size = size_of(tty);
        ::close(tty);
        if (size) return size;
    } else if (const auto size = size_of(STDOUT_FILENO)) {
        return size;
    }
    const auto cols = tput("cols");
    const auto rows = cols ? tput("lines") : std::nullopt;
    if (cols && rows) return TerminalSize{*cols, *rows};
    return std::nullopt;
}

}  // namespace vondik::client
