#pragma once
// The local terminal in raw mode for the length of the relay, and back
// exactly as it was on every way out.

#include <optional>
#include <utility>

#include "result.hpp"

namespace vondik::client {

class RawModeGuard {
public:
    // Saves the settings of standard input when it is a terminal, else of
    // /dev/tty, and applies cfmakeraw's settings at once. While the guard
    // lives, SIGTERM, SIGHUP and SIGQUIT restore the saved settings before
    // they end the program.
    [[nodiscard]] static Result<RawModeGuard> enter();

    RawModeGuard(RawModeGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
    RawModeGuard(const RawModeGuard&) = delete;
    RawModeGuard& operator=(const RawModeGuard&) = delete;
    RawModeGuard& operator=(RawModeGuard&&) = delete;
    // Restores the saved settings; a failure is ignored.
    ~RawModeGuard();

    // Restores the saved settings now, for a fatal stop that does not
    // unwind (async-signal-safe).
    static void restore_now() noexcept;

private:
    RawModeGuard() = default;
    bool active_ = true;
};

struct TerminalSize {
    std::uint16_t cols;
    std::uint16_t rows;
    bool operator==(const TerminalSize&) const = default;
};

// The window size: /dev/tty, else standard output, else `tput cols` and
// `tput lines`; nullopt when none of them answers.
[[nodiscard]] std::optional<TerminalSize> query_terminal_size();

}  // namespace vondik::client
