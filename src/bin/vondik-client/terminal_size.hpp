#pragma once
// The local terminal's window size.

#include <cstdint>
#include <optional>

namespace vondik::client {

struct TerminalSize {
    std::uint16_t cols;
    std::uint16_t rows;
    bool operator==(const TerminalSize&) const = default;
};

// What the relay's size checks ask.
using SizeQuery = std::optional<TerminalSize> (*)();

// The window size: /dev/tty, else standard output, else `tput cols` and
// `tput lines`; nullopt when none of them answers.
[[nodiscard]] std::optional<TerminalSize> query_terminal_size();

}  // namespace vondik::client
