#pragma once
// Control messages: what client and server say to each other inside the
// encrypted channel, besides terminal bytes.
//
// Each message travels as the compact JSON text of one object whose first
// member is the tag "type", followed by the fields in declaration order:
//
//   {"type":"login","username":"admin","password":"...","cols":120,"rows":40}
//   {"type":"resize","cols":80,"rows":24}
//   {"type":"auth","ok":true,"message":"authenticated"}
//   {"type":"exit","message":"terminal exited"}
//   {"type":"error","message":"..."}
//
// A resumable session (offered by the server in handshake message 2, asked
// for by the client) adds two members to Login and Auth, and a message that
// each side sends to confirm what it has received:
//
//   {"type":"login",...,"rows":40,"resume":"","received":0}
//   {"type":"auth","ok":true,"message":"authenticated","resume":"9f3c...","received":0}
//   {"type":"ack","received":1048576}
//   {"type":"end"}
//
// Flow control (offered likewise) adds one member to Login, after which the
// client confirms the output it receives with Ack, by a stricter rule, and
// the server keeps only about a round trip of output on its way:
//
//   {"type":"login",...,"rows":40,"flow":true}
//
// Remote commands (offered likewise) add members to Login that run one
// command instead of the interactive shell, a message that ends the
// command's standard input, and the command's end to Exit; the command's
// standard error travels in packets of a kind of its own:
//
//   {"type":"login",...,"rows":40,"command":"rsync --server ...","pty":false}
//   {"type":"login",...,"rows":40,"command":"sftp","subsystem":true}
//   {"type":"eof"}
//   {"type":"input_closed"}
//   {"type":"exit","message":"command exited","status":42}
//   {"type":"exit","message":"command exited","signal":15}
//
// A server that offers long commands too ("commandbytes" in its offer) takes
// a command whose text does not fit in the Login's packet after it instead:
// the Login's "command" is empty and "commandbytes" says how many bytes of
// text follow, in data packets of their own, before anything else:
//
//   {"type":"login",...,"rows":40,"command":"","commandbytes":1048576}
//
// Port forwarding (offered likewise) adds two members to Login (the client
// will open streams; with "execute":false it runs nothing, as ssh's -N) and
// the messages of forward_control.hpp:
//
//   {"type":"login",...,"rows":40,"forward":true,"execute":false}
//
// A peer that was offered nothing never sees them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "protocol/forward_control.hpp"
#include "result.hpp"
#include "secret.hpp"

namespace vondik::protocol {

// The resumption members of a Login or an Auth. In a Login, `token` names
// the session to reattach to (empty: start a new resumable session) and
// `received` counts the output bytes the client has received from it; in an
// Auth, `token` is the one for the next reattachment and `received` counts
// the input bytes the server has received. The token grants the session to
// whoever also holds the credentials: it is wiped like a password.
struct Resume {
    SecretString token;
    std::uint64_t received = 0;
    bool operator==(const Resume&) const = default;
};

// Confirms the bytes of the peer's terminal stream received so far (a
// running count from the start of the session), so the peer may drop them
// (resumption) or send more (flow control). A side sends one once
// `every_bytes` are unconfirmed, or `delay` after the first of them
// arrived, whichever comes first. Flow control needs them soon and often:
// its sender keeps only about a round trip of output on its way, and
// measures the round trip by them.
struct AckRule {
    std::uint64_t every_bytes;
    std::chrono::milliseconds delay;
};
inline constexpr AckRule kResumeAckRule{128 * 1024, std::chrono::milliseconds(100)};
inline constexpr AckRule kFlowAckRule{16 * 1024, std::chrono::milliseconds(2)};
struct Ack {
    std::uint64_t received = 0;
    bool operator==(const Ack&) const = default;
};

// --- Client to server ---------------------------------------------------

// A command to run instead of the interactive shell: a command line for the
// account's shell (`shell -c TEXT`), or the name of a subsystem the server
// maps to a program of its own ("sftp"). Without a pseudo-terminal its
// standard input, output and error are three separate byte streams.
struct RemoteCommand {
    std::string text;
    bool subsystem = false;
    bool pty = false;
    // In a Login: this many bytes of the text follow it in data packets
    // (the text in the Login is then empty). Zero: the text is all here.
    std::uint64_t text_follows = 0;
    bool operator==(const RemoteCommand&) const = default;
};

// The end of a command's standard input: the client's own input has ended.
// What the client sent before it still reaches the command.
struct Eof {
    bool operator==(const Eof&) const = default;
};

struct Login {
    std::string username;
    SecretString password;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<Resume> resume{};
    bool flow = false;  // the client confirms output for flow control
    std::optional<RemoteCommand> command{};
    bool forward = false;  // the client opens streams (port forwarding)
    bool execute = true;   // false: no shell and no command, only streams
    bool operator==(const Login&) const = default;
};

struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resize&) const = default;
};

// The client ends a resumable session on purpose (its input ended, or it
// has received the session's last message). Without it a broken connection
// only detaches the session: a close frame or a TCP FIN may come from any
// proxy in between, while this comes through the encrypted channel.
struct End {
    bool operator==(const End&) const = default;
};

using ClientControl =
    std::variant<Login, Resize, Ack, End, Eof, Open, Listen, Opened, Refused, Credit, Shut, Close>;

// --- Server to client ---------------------------------------------------

struct Auth {
    bool ok = false;
    std::string message;
    std::optional<Resume> resume{};
    bool operator==(const Auth&) const = default;
};

// How a remote command ended: its exit status, or the signal that killed it.
struct CommandEnd {
    enum class How : std::uint8_t { Exited, Killed };
    How how = How::Exited;
    std::uint8_t number = 0;  // the status (0-255), or the signal's number
    bool operator==(const CommandEnd&) const = default;
};

struct Exit {
    std::string message;
    std::optional<CommandEnd> end{};  // for a remote command
    bool operator==(const Exit&) const = default;
};

struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

// The command takes no more input (it closed its standard input, or
// ended): the client stops reading its own, and what it read and has not
// sent is dropped, as a pipe drops it. Only to a client that asked for a
// command.
struct InputClosed {
    bool operator==(const InputClosed&) const = default;
};

using ServerControl = std::variant<Auth, Exit, Error, Ack, InputClosed, Incoming, Listening, ListenRefused, Opened,
                                   Refused, Credit, Shut, Close>;

// --- Writing ------------------------------------------------------------

// The compact JSON text of a message. Strings escape the quote, the
// backslash and bytes below 0x20 (as \b \t \n \f \r or \u00xx); everything
// else, the slash and non-ASCII text included, is written as it is.
[[nodiscard]] std::string to_json(const ClientControl& message);
[[nodiscard]] std::string to_json(const ServerControl& message);

// The exact length of the JSON text, and the text written to `out`, which
// has room for that many bytes: for callers that must not leave a copy of a
// password behind in a growing buffer.
[[nodiscard]] std::size_t json_size(const ClientControl& message);
[[nodiscard]] std::size_t json_size(const ServerControl& message);
void write_json(const ClientControl& message, char* out);
void write_json(const ServerControl& message, char* out);

// --- Reading (json_reader.cpp) ------------------------------------------

// Parses the body of a control packet. On failure the error's message is
// the reader's text, for example "missing field `rows`" or
// "expected value at line 1 column 1".
[[nodiscard]] vondik::Result<ClientControl> parse_client_control(std::string_view json);
[[nodiscard]] vondik::Result<ServerControl> parse_server_control(std::string_view json);

// --- Helpers ------------------------------------------------------------

// Each 0 becomes 1; every other value stays. Applied by the server to every
// size it receives before it reaches the pseudo-terminal.
[[nodiscard]] constexpr std::pair<std::uint16_t, std::uint16_t> normalize_size(std::uint16_t cols,
                                                                               std::uint16_t rows) noexcept {
    return {cols == 0 ? std::uint16_t{1} : cols, rows == 0 ? std::uint16_t{1} : rows};
}

// One-line diagnostic rendering, e.g. `Exit { message: "terminal exited" }`.
[[nodiscard]] std::string describe(const ServerControl& message);

}  // namespace vondik::protocol
