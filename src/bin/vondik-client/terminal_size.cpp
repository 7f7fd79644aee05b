#include "terminal_size.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vondik::client {
namespace {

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
