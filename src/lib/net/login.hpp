#pragma once
// The login exchange inside the encrypted channel, on either side.
//
//   client -> server   Login {username, password, cols, rows}
//   server -> client   Auth {ok, message}
//
// (with the resumption members when the server offers resumable sessions
// and the client asks for one).
//
// The server's policy (which credentials it accepts) is not here: it
// receives the Login, decides, and answers with send_auth.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "crypto/noise.hpp"
#include "net/step_texts.hpp"
#include "protocol/agreement.hpp"
#include "protocol/control.hpp"
#include "protocol/offer.hpp"
#include "result.hpp"
#include "secret.hpp"

namespace vondik::net {

namespace asio = boost::asio;

// What the client logs in with.
struct Credentials {
    std::string username;
    SecretString password;
    SecretString e2ee_key;  // the password when no key was given
};

// The client's side of the whole exchange after the upgrade: encryption,
// the Login with the given size, and the Auth reply. Success only on a
// positive Auth; returns the transport state for the relay.
template <class Ws>
asio::awaitable<Result<crypto::TransportState>> log_in(Ws& ws, const Credentials& credentials, std::uint16_t cols,
                                                       std::uint16_t rows);

// What a client asks for beyond the base conversation, when offered.
struct LoginRequest {
    bool resumable = false;                    // a new resumable session
    std::optional<protocol::Resume> reattach;  // or the session to take up again
    // A command instead of the interactive shell (a new session only).
    std::optional<protocol::RemoteCommand> command = std::nullopt;
    // Port forwarding; with `execute` false, no shell and no command.
    bool forward = false;
    bool execute = true;
};

// A logged-in client's channel, what the server offered, and the Auth's
// resumption members when the session is resumable; what the two sides
// agreed on (the same value the server works out from the same offer and
// Login).
struct LoggedIn {
    crypto::TransportState transport;
    protocol::Offer offer;
    std::optional<protocol::Resume> resume;
    std::optional<protocol::RemoteCommand> command{};  // what the session runs instead of the shell
    protocol::Agreement agreed{};
};

// Why a client is not let in, by the server's own answer: its negative
// Auth, or a reattachment the server cannot serve. Trying again changes
// nothing (a failure on the way, by contrast, is an error).
struct Refusal {
    enum class Kind {
        Denied,        // a negative Auth
        NotResumable,  // a reattachment to a server that no longer offers resumption
        NewSession,    // a reattachment answered without the resumption members
        NoCommands,    // a command asked of a server that offers none
        NoForwarding,  // forwarding asked of a server that offers none
    };
    Kind kind;
    std::string server_text{};  // the Auth's message, for Denied

    // As reported: "authentication failed: " and the server's text, or what
    // the reattachment met.
    [[nodiscard]] Error error() const;
};
using LoginOutcome = std::variant<LoggedIn, Refusal>;

// The client's side, asking for what `request` names where the offer has
// it: a resumable session only from a server that offers them (else the
// base Login, byte for byte). A reattachment to a server that offers none,
// or that answers without the resumption members, is refused; so is a
// negative Auth.
template <class Ws>
asio::awaitable<Result<LoginOutcome>> attempt_log_in(Ws& ws, const Credentials& credentials, std::uint16_t cols,
                                                     std::uint16_t rows, const LoginRequest& request);

// attempt_log_in, a refusal as its error.
template <class Ws>
asio::awaitable<Result<LoggedIn>> log_in(Ws& ws, const Credentials& credentials, std::uint16_t cols, std::uint16_t rows,
                                         const LoginRequest& request);

// Where a command's text goes. In the Login whenever the Login fits in one
// packet (so the conversation is the one it always was); else, where the
// server offers long commands and the text is within their bound, after the
// Login in data packets: the text is taken out of `login`, which says how
// long it is, and returned. Else an error that names the limit.
[[nodiscard]] Result<std::string> place_command_text(protocol::Login& login, const protocol::Offer& offer);

// The server's side: the Login, waited for at most `timeout` from now.
template <class Ws>
asio::awaitable<Result<protocol::Login>> receive_login(Ws& ws, crypto::TransportState& transport,
                                                       std::chrono::steady_clock::duration timeout);

// The server's side of a command whose text follows the Login: `bytes` of
// it (at most protocol::kMaxCommandBytes, which the caller has checked) in
// data packets, waited for at most `timeout` from now. Text that is not
// UTF-8, or a control message before its end, is a violation.
template <class Ws>
asio::awaitable<Result<std::string>> receive_command_text(Ws& ws, crypto::TransportState& transport,
                                                          std::uint64_t bytes,
                                                          std::chrono::steady_clock::duration timeout);

// The server's answer, with its text from the table; a grant (a resumable
// session's token and input count) only with Granted.
template <class Ws>
asio::awaitable<Result<void>> send_auth(Ws& ws, crypto::TransportState& transport, AuthAnswer answer,
                                        std::optional<protocol::Resume> grant = std::nullopt);

}  // namespace vondik::net
