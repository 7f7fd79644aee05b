#pragma once
// Reconnecting to a resumable session after its connection was lost: the
// attempts with their back-off, when to give up, and the notice on the
// bottom row meanwhile.
//
// Attempts start with a back-off from 100 ms to 2 s, counted from each
// attempt's start, until the server has surely dropped the session; one
// that hangs (a network that drops packets) is given up after four times as
// long as the first login took (1 to 10 s), so the next one starts soon
// after the network is back. The server's refusal ends them at once.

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

inline constexpr std::chrono::milliseconds kFirstRetry{100};
inline constexpr std::chrono::milliseconds kMaxRetry{2000};
// One attempt (connect, upgrade, handshake, login) at most this long.
inline constexpr std::chrono::milliseconds kMinAttemptLimit{1000};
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
};

// What the server said it keeps for a detached session: its window, and
// the keep-alive interval it watches connections with (zero: none).
struct ServerKeeps {
    std::chrono::seconds window;
    std::chrono::milliseconds keepalive;
};

// When the client stops trying, given when it noticed the loss. The server
// counts its window from when it noticed the loss, which can be up to three
// of its keep-alive intervals after the client did (a connection whose
// packets vanish); the client keeps trying until that window has surely
// ended too, and a second more.
[[nodiscard]] std::chrono::steady_clock::time_point give_up_at(std::chrono::steady_clock::time_point noticed,
                                                               const ServerKeeps& server);

struct Reattached {
    dial::ClientConnection connection;
    net::LoggedIn logged_in;
};
struct GaveUp {
    Error reason;
};

// Attempts with a back-off until one logs in again with `resume` (the
// session's token and the output received), the server refuses, or
// `deadline` passes (the error then names the server's `window`). The size in the Login is the window's at that moment,
// and `sizes` records it as reported.
template <class Ws>
boost::asio::awaitable<std::variant<Reattached, GaveUp>> reattach(const Reconnection& how,
                                                                  const protocol::Resume& resume, SizeWatch& sizes,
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
