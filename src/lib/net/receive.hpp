#pragma once
// Receiving, the same on both sides.
//
// Before the terminal phase every step waits for exactly one binary message
// (strict: any other frame is a violation) and names each way that can go
// wrong with the step's texts. In the terminal phase the end of the stream
// is an orderly end, pings are answered and pongs ignored.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <optional>

#include "bytes.hpp"
#include "crypto/noise.hpp"
#include "net/step_texts.hpp"
#include "protocol/packet.hpp"
#include "result.hpp"

namespace vondik::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

// At most this long from now; nullopt waits without a limit.
using Deadline = std::optional<std::chrono::steady_clock::duration>;

// A decrypted packet.
struct TransportPacket {
    protocol::PacketKind kind;
    Bytes plain;               // the whole decrypted packet, its kind byte first
    protocol::StreamId stream = 0;  // a stream's packet: its id
    // The packet's bytes after its kind (and a stream's id).
    [[nodiscard]] ByteView body() const {
        return ByteView(plain).subspan(kind == protocol::PacketKind::Stream ? protocol::kStreamHeader : 1);
    }
};

// The next message of a step before the terminal phase: its bytes, which
// stay in `buffer` until its next use.
template <class Ws>
asio::awaitable<Result<ByteView>> receive_message(Ws& ws, beast::flat_buffer& buffer, const StepTexts& texts,
                                                  Deadline deadline);

// The next message of a step, decrypted and decoded. Its plaintext may hold
// a password: the caller owns it and wipes it.
template <class Ws>
asio::awaitable<Result<TransportPacket>> receive_packet(Ws& ws, crypto::TransportState& transport,
                                                        const StepTexts& texts, Deadline deadline);

// Reception in the terminal phase: the next packet, or nullopt once the
// stream has ended normally (a close frame, or the end of the stream). A
// text message, a read error, or a message that does not decrypt or decode
// ends the session with its error. A command's standard error and streams
// are packet kinds only where `kinds` takes them.
template <class Ws>
asio::awaitable<Result<std::optional<TransportPacket>>> read_transport_packet(
    Ws& ws, crypto::TransportState& transport, beast::flat_buffer& buffer,
    protocol::PacketKinds kinds = {});

}  // namespace vondik::net
