#pragma once
// The shell on a pseudo-terminal, served on the session's own event loop.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "crypto/noise.hpp"
#include "pty.hpp"
#include "result.hpp"
#include "terminal_input.hpp"
#include "ws_stream.hpp"

namespace vondik::server {

// The environment variables that never reach the shell: every program the
// user runs would otherwise carry the server's secrets.
inline constexpr const char* kSecretEnvVars[] = {"VONDIK_PASSWORD", "VONDIK_E2EE_KEY"};

// The most one read of the terminal takes.
inline constexpr std::size_t kPtyReadSize = 8192;

// What one read of the terminal gave.
struct PtyOutput {
    std::span<const std::uint8_t> bytes;  // 1 to kPtyReadSize bytes, valid until the next read
};
struct PtyEof {};
struct PtyReadError {
    std::string message;
};
using PtyRead = std::variant<PtyOutput, PtyEof, PtyReadError>;

// The next output of a non-blocking descriptor (a terminal's master or a
// pipe) into `buffer`: at once when it holds some, else once it does.
// PtyEof at its end (or when the wait was cancelled).
asio::awaitable<PtyRead> read_available(asio::posix::stream_descriptor& from, std::span<std::uint8_t> buffer);

// SIGHUP, up to five checks 50 ms apart, then SIGKILL; then reap. The waits
// run on timers, so no runtime thread sleeps.
asio::awaitable<void> terminate_shell(ShellProcess& shell);

// Makes `fd` non-blocking and hands it to the calling coroutine's event
// loop.
asio::awaitable<Result<asio::posix::stream_descriptor>> watched(UniqueFd fd, const char* what);

// The shell on its pseudo-terminal. Its output is read, and its input
// written, by the session's own coroutines on the session's event loop, with
// no thread of its own: a keystroke and its echo cost the session one
// wake-up each, and the terminal is read only when the session has room for
// what it reads, so a program that prints faster than the client takes it
// blocks in its write.
//
// The session holds the master and its connection, and nothing else; the
// master is closed when the terminal goes, so a background job that keeps
// the terminal side open does not keep the session's descriptor.
class ShellTerminal {
public:
    // Opens the pseudo-terminal (size normalised) and starts `command` (the
    // shell, or a command for it) on it; the terminal is served on the
    // calling coroutine's executor.
    static asio::awaitable<Result<std::unique_ptr<ShellTerminal>>> start(const ShellCommand& command,
                                                                         std::uint16_t cols, std::uint16_t rows);
    ShellTerminal(const ShellTerminal&) = delete;
    ShellTerminal& operator=(const ShellTerminal&) = delete;
    ~ShellTerminal() = default;

    [[nodiscard]] int master() noexcept { return master_.native_handle(); }
    [[nodiscard]] ShellProcess& process() noexcept { return shell_; }
    [[nodiscard]] TerminalInput& input() noexcept { return input_; }

    // The terminal's next output: at once when it holds some, else once it
    // does. PtyEof once every process on the terminal has closed it (or the
    // wait was cancelled). One read at a time.
    asio::awaitable<PtyRead> read_output();

    // The shell gets SIGHUP, then SIGKILL if it lingers, and is reaped. The
    // waits run on timers.
    asio::awaitable<void> end_shell();

private:
    ShellTerminal(ShellProcess shell, asio::posix::stream_descriptor master)
            : shell_(std::move(shell)), master_(std::move(master)), input_(master_) {}

    ShellProcess shell_;
    asio::posix::stream_descriptor master_;  // non-blocking
    TerminalInput input_;
    std::array<std::uint8_t, kPtyReadSize> buffer_{};
};

}  // namespace vondik::server
