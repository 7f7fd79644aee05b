#pragma once
// The pseudo-terminal itself: a pair opened at a size, and its window size
// changed later. Who runs on it is child_process's; how it is read and
// written, descriptor_read's and input_writer's.

#include <cstddef>
#include <cstdint>
#include <string>

#include "result.hpp"
#include "sys/unique_fd.hpp"

namespace vondik::server {

// The most one read of the terminal takes.
inline constexpr std::size_t kTerminalReadSize = 8192;

// An open pair: the controlling side (close-on-exec, kept by the server)
// and the terminal side, which a child opens by its name as its controlling
// terminal; the server closes its own handle on it once the child has one.
struct PtyPair {
    sys::UniqueFd master;
    sys::UniqueFd terminal;
    std::string terminal_name;
};

// Opens a pair of the given window size.
[[nodiscard]] Result<PtyPair> open_pty(std::uint16_t cols, std::uint16_t rows);

// Sets the window size of the controlling side.
[[nodiscard]] Result<void> resize_pty(int master, std::uint16_t cols, std::uint16_t rows);

}  // namespace vondik::server
