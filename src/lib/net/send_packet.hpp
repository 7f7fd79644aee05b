#pragma once
// Sending protocol packets: encode, encrypt with the sending transport
// state, and send as one binary WebSocket message. Both programs, every
// phase after the handshake.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "crypto/transport.hpp"
#include "net/ws_io.hpp"
#include "protocol/packet.hpp"
#include "result.hpp"
#include "secret.hpp"

namespace vondik::net {

// A control message encoded and encrypted. The plaintext is wiped once
// encrypted: a Login holds the password.
template <class Control>
[[nodiscard]] Result<Bytes> encrypt_control(crypto::TransportState& transport, const Control& message) {
    const SecretBytes packet(protocol::encode_control(message));
    return crypto::encrypt(transport, packet.view());
}

// encode_control, encrypt, and one binary message, flushed.
template <class Ws, class Control>
asio::awaitable<Result<void>> send_encrypted_control(Ws& ws, crypto::TransportState& transport,
                                                     const Control& message) {
    auto encrypted = encrypt_control(transport, message);
    if (!encrypted) co_return std::move(encrypted).error();
    co_return co_await send_binary(ws, *encrypted);
}

// One read of terminal data (or of a command's standard error, `kind`
// ErrorOutput) as one packet.
template <class Ws>
asio::awaitable<Result<void>> send_data(Ws& ws, crypto::TransportState& transport, ByteView bytes,
                                        protocol::PacketKind kind = protocol::PacketKind::Data) {
    const Bytes packet = protocol::encode_data(bytes, kind);
    auto encrypted = crypto::encrypt(transport, packet);
    if (!encrypted) co_return std::move(encrypted).error();
    co_return co_await send_binary(ws, *encrypted);
}

// Bytes of forwarded stream `id` as one packet.
template <class Ws>
asio::awaitable<Result<void>> send_stream_data(Ws& ws, crypto::TransportState& transport, protocol::StreamId id,
                                               ByteView bytes) {
    const Bytes packet = protocol::encode_stream(id, bytes);
    auto encrypted = crypto::encrypt(transport, packet);
    if (!encrypted) co_return std::move(encrypted).error();
    co_return co_await send_binary(ws, *encrypted);
}

}  // namespace vondik::net
