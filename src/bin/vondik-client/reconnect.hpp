#pragma once
// Reconnecting to a resumable session after its connection was lost: the
// attempts with their back-off, when to give up, and the notice on the
// bottom row meanwhile.
//
// The rule for attempts (retry_delay, AttemptLimits):
// - Never more than one attempt in flight: the next starts only once the
//   one before has failed or been given up.
// - Their starts are at least a back-off apart (up to a quarter more, at
//   random), counted from each attempt's start: 50 ms doubling to 250 ms
//   while the connection has been lost for less than 10 s (at most 4
//   attempts a second), then doubling on to 2 s (at most one attempt every
//   2 s for as long as the network stays away).
// - An attempt that hangs (a network that drops packets) is given up after
//   a time measured on the first connection's round trips: its connection
//   (TCP, TLS, upgrade) after one and a half times as long as the first
//   connection's took, its log-in likewise after the first log-in's time,
//   each plus 100 ms and at least 200 ms (1 s each when the first
//   connection's times are not known). A log-in given up so (the server
//   answered the upgrade, so the network is there, only slower) makes both
//   a quarter longer (up to 10 s); a connection given up so (most likely a
//   network still away) does so only after the first 10 s. So a path
//   slower than the first one (a new network) still gets through, and an
//   attempt the server sees is rarely cut short, which would count against
//   the client's address as a failed login. The next attempt starts at once
//   if its back-off has passed.
// - The server's refusal ends them at once. So does the end of the server's
//   window: the client counts it from the last byte it heard (see
//   give_up_at), and makes one last attempt after it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dial/connect.hpp"
#include "net/login.hpp"
#include "protocol/control.hpp"
#include "result.hpp"
#include "terminal_io.hpp"

namespace vondik::client {

inline constexpr std::chrono::milliseconds kFirstRetry{50};
inline constexpr std::chrono::milliseconds kEarlyMaxRetry{250};
inline constexpr std::chrono::milliseconds kMaxRetry{2000};
// How long a loss counts as early, with attempts up to every kEarlyMaxRetry.
inline constexpr std::chrono::seconds kEarlyRetries{10};
// One step of an attempt (its connection; its log-in) at most this long.
inline constexpr std::chrono::milliseconds kMinAttemptLimit{200};
inline constexpr std::chrono::milliseconds kUnknownAttemptLimit{1000};
inline constexpr std::chrono::milliseconds kMaxAttemptLimit{10000};
// What the notice asks the user to type to give up.
inline constexpr std::string_view kGiveUpKeys = "~.";

// Where and as whom to reconnect.
struct Reconnection {
    std::string url;
    dial::TlsTrust roots;
    std::shared_ptr<const net::Credentials> credentials;
    std::chrono::milliseconds first_login{};            // from connect to Auth, the first time
    std::optional<dial::ProxyUrl> proxy = std::nullopt;  // every attempt goes through it, as the first did
    std::chrono::milliseconds first_connect{};  // of first_login, the connection (TCP, TLS, upgrade); 0: unknown
};

// What the server said it keeps for a detached session: its window, and
// the keep-alive interval it watches connections with (zero: none).
struct ServerKeeps {
    std::chrono::seconds window;
    std::chrono::milliseconds keepalive;
};

// When the client stops trying (after one last attempt), given the last
// byte it heard from the server and when it noticed the loss. The server
// counts its window from when it noticed the loss: for a connection whose
// packets vanish, three of its keep-alive intervals after the last byte it
// heard, which is about the client's last byte heard (each side pings the
// other when quiet); for a reset, at about the time the client noticed it,
// which is never later than that. So the server has surely ended the
// session by the client's last byte heard, three intervals and the window;
// not before the client has noticed the loss at all.
[[nodiscard]] std::chrono::steady_clock::time_point give_up_at(std::chrono::steady_clock::time_point last_heard,
                                                               std::chrono::steady_clock::time_point noticed,
                                                               const ServerKeeps& server);

// The least time from the start of attempt number `attempt` (0 the first
// after the loss) to the start of the next, the connection having been lost
// for `away` when that attempt started.
[[nodiscard]] std::chrono::milliseconds retry_delay(unsigned attempt, std::chrono::steady_clock::duration away);

// How long each step of an attempt may take before it is given up, from the
// first connection's times; each attempt given up makes them longer.
class AttemptLimits {
public:
    enum class Step { Connect, LogIn };
    // Zero `first_login`: not known.
    explicit AttemptLimits(std::chrono::milliseconds first_login, std::chrono::milliseconds first_connect = {});
    [[nodiscard]] std::chrono::milliseconds connect() const noexcept { return connect_; }
    [[nodiscard]] std::chrono::milliseconds log_in() const noexcept { return log_in_; }
    // An attempt was given up at the limit of `step`, the connection having
    // been lost for `away`: both grow after a log-in, and after a
    // connection from kEarlyRetries on.
    void timed_out(Step step, std::chrono::steady_clock::duration away);

private:
    std::chrono::milliseconds connect_;
    std::chrono::milliseconds log_in_;
};

struct Reattached {
    dial::ClientConnection connection;
    net::LoggedIn logged_in;
};
struct GaveUp {
    Error reason;
};

// Attempts with a back-off until one logs in again with `resume` (the
// session's token and the output received), the server refuses, or
// `deadline` has passed and one attempt started after it has failed too
// (the error then names the server's `window`). `lost_at`: when the
// connection was lost, for the back-off. The size in the Login is the window's at that moment,
// and `sizes` records it as reported.
template <class Ws>
boost::asio::awaitable<std::variant<Reattached, GaveUp>> reattach(const Reconnection& how,
                                                                  const protocol::Resume& resume, SizeWatch& sizes,
                                                                  std::chrono::steady_clock::time_point lost_at,
                                                                  std::chrono::steady_clock::time_point deadline,
                                                                  std::chrono::seconds window);

// The one-line notice while reconnecting, on the bottom row, drawn over
// whatever is there and erased afterwards (the cursor and its attributes
// are saved and restored around it). Only on a terminal.
class Notice {
public:
    Notice(int output, const SizeWatch& sizes) : output_(output), sizes_(sizes), shown_(::isatty(output) == 1) {}
    void show(std::chrono::steady_clock::duration since_contact);
    void clear();

private:
    [[nodiscard]] std::string at_bottom() const;
    int output_;
    const SizeWatch& sizes_;
    bool shown_;
};

// Redraws the notice every second, until cancelled.
boost::asio::awaitable<void> show_notice(Notice& notice, std::chrono::steady_clock::time_point last_contact);

}  // namespace vondik::client
