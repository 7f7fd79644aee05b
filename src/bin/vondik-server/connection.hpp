#pragma once
// One connection, from the first byte to an authenticated session: the
// upgrade, the credential policy, the defences against guessing and the
// hand-off to the terminal. The steps of the conversation themselves are the
// library's (net/).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/noise.hpp"
#include "defences.hpp"
#include "protocol/agreement.hpp"
#include "protocol/control.hpp"
#include "result.hpp"
#include "settings.hpp"
#include "source_address.hpp"
#include "ws_stream.hpp"

namespace vondik::server {

// A bound on the WebSocket upgrade, which the authentication timeout does not
// cover: a peer that never finishes its request holds its task no longer.
inline constexpr std::chrono::seconds kUpgradeTimeout{10};

// A login the server accepted: the client's channel and the size it asked
// for; and when it asked for a resumable session (to a server that offers
// them), the session it reattaches to. It has had its Auth unless it asked for one:
// the session answers that.
struct AcceptedLogin {
    crypto::TransportState transport;
    std::uint16_t cols;
    std::uint16_t rows;
    std::optional<protocol::Resume> resume{};
    protocol::Agreement agreed{};  // what the offer and the Login agree on
    std::optional<protocol::RemoteCommand> command{};  // instead of the shell
};

// Everything before the terminal: upgrade, encryption, login, reply. Fills in
// `peer.forwarded` when a trusted proxy names the client. Each attempt is
// charged to its source as it begins and a success clears it; a failure is
// answered after the settings' pause, during which `ticket` (when given)
// holds its place among the connections waiting for their login. A source
// under a penalty that a trusted proxy forwarded is refused after the
// upgrade request (HTTP 429). Compiled for the server's stream and the
// in-memory one.
template <class Ws>
asio::awaitable<Result<AcceptedLogin>> log_in_client(Ws& ws, Peer& peer, const SessionSettings& settings,
                                                PenaltyBox& penalties, PendingLogins::Ticket* ticket);

// The whole connection: log_in_client under the cap on connections waiting
// for their login, then the terminal session. `peer` names the client once
// known.
asio::awaitable<Result<void>> handle_client(tcp::socket socket, Peer& peer, SharedSettings settings,
                                            SharedDefences defences);

// Whether a new connection from this address is closed at once, before it
// is read: its source is under a penalty, and it is neither a trusted proxy
// nor a loopback connection (most likely a local proxy; refusing it would
// lock every user out).
[[nodiscard]] bool refuse_at_accept(const boost::asio::ip::address& address, const SessionSettings& settings,
                                    PenaltyBox& penalties);

// Compares lengths first, then every byte in constant time; user names
// before passwords.
[[nodiscard]] bool credentials_match(std::string_view expected_user, std::string_view expected_password,
                                     std::string_view user, std::string_view password);

}  // namespace vondik::server
