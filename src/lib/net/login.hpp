#pragma once
// The login exchange inside the encrypted channel, on either side.
//
//   client -> server   Login {username, password, cols, rows}
//   server -> client   Auth {ok, message}
//
// The server's policy (which credentials it accepts) is not here: it
// receives the Login, decides, and answers with send_auth.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "crypto/noise.hpp"
#include "protocol/control.hpp"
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

// The server's side: the Login, waited for at most `timeout` from now.
template <class Ws>
asio::awaitable<Result<protocol::Login>> receive_login(Ws& ws, crypto::TransportState& transport,
                                                       std::chrono::steady_clock::duration timeout);

// The server's answer: "authenticated", or "invalid username or password".
template <class Ws>
asio::awaitable<Result<void>> send_auth(Ws& ws, crypto::TransportState& transport, bool accepted);

}  // namespace vondik::net
