#pragma once
// Establishing encryption: the two messages of the Noise handshake, one
// binary WebSocket message each, on either side.
//
//   -> psk, e     initiator (client) to responder (server)
//   <- e, ee      responder to initiator
//
// Message 1 carries an empty payload; message 2 carries the server's offer
// (empty when it offers nothing), which a client that knows nothing of
// offers ignores.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>
#include <variant>

#include "bytes.hpp"
#include "crypto/noise.hpp"
#include "result.hpp"

namespace vondik::net {

namespace asio = boost::asio;

// The client's side: sends message 1 and waits, without a limit, for
// message 2, whose payload (the server's offer) goes to `offer` when given.
template <class Ws>
asio::awaitable<Result<crypto::TransportState>> establish_encryption_as_initiator(Ws& ws, std::string_view e2ee_key,
                                                                                  Bytes* offer = nullptr);

// Message 1 did not decrypt under the server's key: the peer holds another
// key (or, when the password is the key, guessed a wrong password). `error`
// is what is reported.
struct WrongKey {
    Error error;
};
using Responded = std::variant<crypto::TransportState, WrongKey>;

// The server's side: waits for message 1 (at most `timeout` from now) and
// answers with message 2, `offer` inside (the payload). A message 1 made
// with another key is a WrongKey, any other failure an error.
template <class Ws>
asio::awaitable<Result<Responded>> establish_encryption_as_responder(Ws& ws, std::string_view e2ee_key,
                                                                     std::chrono::steady_clock::duration timeout,
                                                                     ByteView offer = {});

}  // namespace vondik::net
