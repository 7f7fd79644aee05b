#pragma once
// The terminal phase of a session: the shell on a pseudo-terminal, relayed
// both ways until either side ends.

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/noise.hpp"
#include "pty.hpp"
#include "pty_threads.hpp"
#include "result.hpp"
#include "session.hpp"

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

// Opens the pseudo-terminal (size normalised), starts the shell, relays,
// and on every way out terminates and reaps the shell. Success means an
// orderly end: the shell's output ended (Exit sent), a read error was
// reported (Error sent), the client closed, or the terminal stopped taking
// input. With a keep-alive interval (non-zero) the client is pinged when
// quiet and a connection silent for three intervals ends the session with
// an error.
asio::awaitable<Result<void>> run_terminal(WsStream ws, crypto::TransportState transport, std::string shell,
                                           std::uint16_t cols, std::uint16_t rows,
                                           std::chrono::milliseconds keepalive = {});

}  // namespace vondik::server
