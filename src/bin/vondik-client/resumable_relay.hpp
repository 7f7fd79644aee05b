#pragma once
// The relay of a resumable session: like run_terminal, and when the
// connection is lost, the client connects again and takes the session up
// where it left off.
//
// Input is kept until the server confirms it (at most kMaxUnconfirmedInput
// bytes; beyond that no more is read) and output is confirmed as it is
// written, so after a reattachment each side sends again exactly what the
// other lacks. While reconnecting, the terminal stays in raw mode, a one-line
// notice on the bottom row says so (when the output is a terminal), and keys
// typed meanwhile are not sent: "~." gives up at once. Attempts start with a
// back-off from 100 ms to 2 s until the server's window, from the last
// contact, is over; one that hangs (a network that drops packets) is given
// up after four times as long as the first login took (1 to 10 s), so the
// next one starts soon after the network is back.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "net/connect.hpp"
#include "net/login.hpp"
#include "result.hpp"
#include "terminal_io.hpp"

namespace vondik::client {

inline constexpr std::size_t kMaxUnconfirmedInput = 1024 * 1024;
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
    net::RootSet roots;
    std::shared_ptr<const net::Credentials> credentials;
    std::chrono::milliseconds first_login{};  // from connect to Auth, the first time
};

// Relays over `connection` (logged in, granted a resumable session), and over
// each new one after a loss, until the server's Exit (success, its text on a
// line of its own), Error, the end of the input (success; the session is
// ended on purpose), or a loss the session cannot be resumed from (an error
// that says why, the loss beneath it). `keepalive` is the client's own
// interval; without one, a server that pings is watched at its interval.
// Defined for the plain and the TLS WebSocket stream.
template <class Ws>
boost::asio::awaitable<Result<void>> run_resumable_terminal(net::ClientConnection connection, net::LoggedIn logged_in,
                                                            TerminalSize reported, const Reconnection& how,
                                                            TerminalIo io, std::chrono::milliseconds keepalive);

}  // namespace vondik::client
