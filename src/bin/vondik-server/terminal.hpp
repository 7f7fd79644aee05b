#pragma once
// The shell on a pseudo-terminal, with the threads that read its output and
// write its input.

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/noise.hpp"
#include "pty.hpp"
#include "pty_threads.hpp"
#include "result.hpp"
#include "ws_stream.hpp"

namespace vondik::server {

// The environment variables that never reach the shell: every program the
// user runs would otherwise carry the server's secrets.
inline constexpr const char* kSecretEnvVars[] = {"VONDIK_PASSWORD", "VONDIK_E2EE_KEY"};

// The shell on its pseudo-terminal, with the reader thread that feeds
// `events()` and the writer thread that drains `input()`. Ending it takes
// two steps, so the connection can be dropped between them: end_shell(),
// then stop_threads() (which the destructor does too).
class ShellTerminal {
public:
    // Opens the pseudo-terminal (size normalised), starts the shell and both
    // threads; their queues belong to the calling coroutine's executor.
    // `events` reads at most wait in the event queue.
    static asio::awaitable<Result<std::unique_ptr<ShellTerminal>>> start(const std::string& shell, std::uint16_t cols,
                                                                         std::uint16_t rows,
                                                                         std::size_t events = kEventChannelCapacity);
    ShellTerminal(const ShellTerminal&) = delete;
    ShellTerminal& operator=(const ShellTerminal&) = delete;
    ~ShellTerminal() { stop_threads(); }

    [[nodiscard]] int master() const noexcept { return fds_->master(); }
    [[nodiscard]] PtyEvents& events() noexcept { return *events_; }
    [[nodiscard]] InputQueue& input() noexcept { return *input_; }

    // No more input for the writer thread; the shell gets SIGHUP, then
    // SIGKILL if it lingers, and is reaped. The waits run on timers.
    asio::awaitable<void> end_shell();
    // Closes the event queue (a reader blocked on it wakes) and tells both
    // threads to stop. Idempotent.
    void stop_threads() noexcept;

private:
    ShellTerminal(ShellProcess shell, std::shared_ptr<PtyDescriptors> fds, std::shared_ptr<PtyEvents> events,
                  std::shared_ptr<InputQueue> input)
            : fds_(std::move(fds)), shell_(std::move(shell)), events_(std::move(events)), input_(std::move(input)) {}

    // Shared with both threads: closed when the last of the three lets go.
    std::shared_ptr<PtyDescriptors> fds_;
    ShellProcess shell_;
    std::shared_ptr<PtyEvents> events_;
    std::shared_ptr<InputQueue> input_;
};

}  // namespace vondik::server
