#pragma once
// The terminal relay: keystrokes to the server, output to the terminal,
// window sizes as Resize, until the server ends the session or the input
// ends. One relay serves both kinds of session; resumption is a mode of it.
//
// Input of any kind (a terminal, a pipe, a file, nothing) is read through
// one waitable descriptor, goes into the session's InputSender (sender.hpp)
// and out from there, each read its own packet; the sender decides what
// goes next. A base session's input is confirmed as it is sent. A
// resumable session keeps its input until the server confirms it (at most
// InputSender::kMaxUnconfirmed bytes; beyond that no more is read) and
// confirms output as it is written (ReceivedCount's rule), so after a
// reattachment each side sends again exactly what the other lacks; the end
// of the input ends it on purpose (End, after the last input).
//
// When a resumable session's connection is lost, the terminal stays in raw
// mode, a one-line notice on the bottom row says so (when the output is a
// terminal), and the client reconnects (reconnect.hpp). Input is still read
// meanwhile into the same log, up to its bound, and sent once the session
// is back, like typing ahead on a slow link; on a terminal "~." typed then
// gives up at once.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "dial/connect.hpp"
#include "forward/client_forwards.hpp"
#include "net/login.hpp"
#include "reconnect.hpp"
#include "result.hpp"
#include "terminal_io.hpp"
#include "terminal_size.hpp"

namespace vondik::client {

// How a relay ended without an error: the server's Exit message (written by
// the caller once the terminal is restored: write_exit_message) and, for a
// remote command, how the command ended; or nothing (the input ended, or the
// server closed a base session's connection).
struct RelayEnd {
    std::optional<std::string> exit_message;
    std::optional<protocol::CommandEnd> command_end{};
};

// Relays over `connection` (logged in) until the session ends: the
// server's Exit, a close frame or the end of the stream of a base session,
// the end of the input (the connection is then closed, a resumable session
// ended on purpose first), Error ("server error: " + text), or any failure
// (a resumable session's lost connection that cannot be resumed: an error
// that says why, the loss beneath it). With a keep-alive interval (non-zero)
// the server is pinged when quiet and a connection silent for three
// intervals is lost; without one, a server that offered keep-alive is
// watched at its interval. Defined for the plain and the TLS WebSocket
// stream.
//
// For a remote command (logged_in.command) the same relay carries three
// streams: the input, sent until it ends and then followed by Eof (the
// session goes on until the command's Exit); the output; and the
// command's standard error, written to io.errors. Sizes are sent only for a
// command on a pseudo-terminal.
//
// Where forwarding was agreed, the relay carries the session's streams too
// (forwarding.hpp): the writer sends theirs only when the terminal has
// nothing to send. A session of forwarding only (-N, -W) reads no input
// and ends when -W's stream is over or a forwarding fails that ends it.
template <class Ws>
boost::asio::awaitable<Result<RelayEnd>> run_terminal(dial::ClientConnection connection, net::LoggedIn logged_in,
                                                      TerminalSize reported, const Reconnection& how,
                                                      TerminalIo io = {}, std::chrono::milliseconds keepalive = {},
                                                      forward::ClientForwards forwards = {});

// The server's Exit message as the client shows it: on a line of its own.
[[nodiscard]] Result<void> write_exit_message(int output, const std::string& message);

}  // namespace vondik::client
