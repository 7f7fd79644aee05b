#pragma once
// The local terminal in raw mode for the length of the relay, and back
// exactly as it was on every way out.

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

private:
    // Restores the saved settings (async-signal-safe).
    static void restore_now() noexcept;
    friend void restore_and_reraise(int sig);

    RawModeGuard() = default;
    bool active_ = true;
};

}  // namespace vondik::client
