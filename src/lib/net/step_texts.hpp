#pragma once
// The conversation's texts: what each side says when the peer's next
// message is not what the step of the conversation expects, and the
// server's answers to a Login. A peer and its user see them, so they never
// change; and nothing branches on them: outcomes are values (AuthAnswer),
// and these are only what is shown.

#include <string_view>

namespace vondik::net {

struct StepTexts {
    std::string_view timed_out;    // nothing complete before the deadline
    std::string_view not_binary;   // a text, ping, pong or close frame instead
    std::string_view ended;        // the peer ended the stream with a closing handshake
    std::string_view not_control;  // a data packet where a control message belongs
    // The connection ended without a closing handshake; empty: the read's
    // own error says so.
    std::string_view cut{};
};

// The server waiting for handshake message 1.
inline constexpr StepTexts kServerAwaitsHandshake{"encryption handshake timed out",
                                                  "first websocket message must be Noise handshake",
                                                  "client disconnected during encryption handshake",
                                                  {}};

// The server waiting for the Login.
inline constexpr StepTexts kServerAwaitsLogin{"timed out waiting for encrypted packet",
                                              "expected encrypted binary websocket frame", "client disconnected",
                                              "first encrypted packet must be login control"};

// The client waiting for handshake message 2 (without a deadline). A
// server ends the connection here, without a word, when message 1 does not
// decrypt under its key: the client's key, which is the password unless an
// end-to-end key is given, differs from the server's.
inline constexpr StepTexts kClientAwaitsHandshake{
    {},
    "server did not send Noise handshake response",
    "server disconnected during encryption handshake",
    {},
    "the server closed the connection after the first handshake message: the password, or the end-to-end key, "
    "probably differs from the server's"};

// The client waiting for the Auth reply (without a deadline).
inline constexpr StepTexts kClientAwaitsAuth{
    {}, "expected encrypted binary websocket frame", "server disconnected", "server did not send auth response"};

// The server's answers to a Login. A client that asked for nothing beyond
// the base conversation only ever gets the first two.
// The server waiting for the text of a command that follows its Login.
inline constexpr StepTexts kServerAwaitsCommandText{
    "timed out waiting for the command's text", "expected encrypted binary websocket frame", "client disconnected", {}};

enum class AuthAnswer {
    Granted,           // logged in (for a resumable session, with its grant)
    WrongCredentials,  // the user name or the password is wrong
    SessionEnded,      // the session a reattachment names is gone
    OutputGone,        // the session no longer holds the output the client lacks
    NoCommands,        // the client asked for a command, which this server does not run
    CommandTooLong,    // the command's text is longer than protocol::kMaxCommandBytes
};

[[nodiscard]] constexpr std::string_view auth_text(AuthAnswer answer) noexcept {
    switch (answer) {
    case AuthAnswer::Granted: return "authenticated";
    case AuthAnswer::WrongCredentials: return "invalid username or password";
    case AuthAnswer::SessionEnded: return "the session has ended";
    case AuthAnswer::OutputGone: return "cannot resume: the output it lacks is gone";
    case AuthAnswer::NoCommands: return "this server does not run remote commands";
    case AuthAnswer::CommandTooLong: return "the command is too long: this server takes at most 1048576 bytes";
    }
    return {};
}

}  // namespace vondik::net
