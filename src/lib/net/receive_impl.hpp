#pragma once
// The definitions of the receiving steps (net/receive.hpp), for the units
// that instantiate them: net/receive.cpp for the programs' streams,
// net/memory_ws.cpp for the in-memory one.

#include <string>
#include <utility>
#include <variant>

#include "crypto/transport.hpp"
#include "net/receive.hpp"
#include "net/ws_io.hpp"
#include "secret.hpp"

namespace vondik::net {
namespace detail {

static_assert(protocol::kMaxPacket == crypto::kMaxPlaintext);

// The one mapping from a strict read's outcome to the step's texts.
inline Result<ByteView> message_of(const ReadOutcome& outcome, const beast::flat_buffer& buffer,
                                   const StepTexts& texts) {
    if (std::holds_alternative<NotBinary>(outcome)) return Error::msg(std::string(texts.not_binary));
    if (std::holds_alternative<EndOfStream>(outcome)) return Error::msg(std::string(texts.ended));
    if (const auto* failure = std::get_if<ReadFailure>(&outcome)) {
        if (failure->cut && !texts.cut.empty()) return Error::msg(std::string(texts.cut));
        return failure->error;
    }
    return ByteView(static_cast<const std::uint8_t*>(buffer.cdata().data()), buffer.cdata().size());
}

inline Result<TransportPacket> decrypt_packet(crypto::TransportState& transport, ByteView message,
                                              protocol::PacketKinds kinds = {}) {
    auto plain = crypto::decrypt(transport, message);
    if (!plain) return std::move(plain).error();
    auto decoded = protocol::decode_packet(*plain, kinds);
    if (!decoded) return std::move(decoded).error();
    const protocol::PacketKind kind = decoded->kind;
    const protocol::StreamId stream = decoded->stream;
    return TransportPacket{kind, std::move(*plain), stream};
}

}  // namespace detail

template <class Ws>
asio::awaitable<Result<ByteView>> receive_message(Ws& ws, beast::flat_buffer& buffer, const StepTexts& texts,
                                                  Deadline deadline) {
    if (!deadline) co_return detail::message_of(co_await read_message(ws, buffer, true), buffer, texts);
    const auto outcome = co_await read_message_before(ws, buffer, *deadline);
    if (!outcome) co_return Error::msg(std::string(texts.timed_out));
    co_return detail::message_of(*outcome, buffer, texts);
}

template <class Ws>
asio::awaitable<Result<TransportPacket>> receive_packet(Ws& ws, crypto::TransportState& transport,
                                                        const StepTexts& texts, Deadline deadline) {
    beast::flat_buffer buffer;
    auto message = co_await receive_message(ws, buffer, texts, deadline);
    if (!message) co_return std::move(message).error();
    auto packet = detail::decrypt_packet(transport, *message);
    if (!packet) co_return std::move(packet).error();
    if (packet->kind != protocol::PacketKind::Control) {
        secure_wipe(packet->plain.data(), packet->plain.size());
        co_return Error::msg(std::string(texts.not_control));
    }
    co_return std::move(*packet);
}

template <class Ws>
asio::awaitable<Result<std::optional<TransportPacket>>> read_transport_packet(Ws& ws, crypto::TransportState& transport,
                                                                              beast::flat_buffer& buffer,
                                                                              protocol::PacketKinds kinds) {
    for (;;) {
        const ReadOutcome outcome = co_await read_message(ws, buffer, false);
        if (std::holds_alternative<EndOfStream>(outcome)) co_return std::optional<TransportPacket>{};
        if (const auto* failure = std::get_if<ReadFailure>(&outcome)) co_return failure->error;
        if (const auto* other = std::get_if<NotBinary>(&outcome)) {
            if (other->frame == Frame::Text) {
                co_return Error::msg("plaintext websocket text frame received after encryption setup");
            }
            continue;  // a ping (answered) or a pong
        }
        const ByteView message(static_cast<const std::uint8_t*>(buffer.cdata().data()), buffer.cdata().size());
        auto packet = detail::decrypt_packet(transport, message, kinds);
        if (!packet) co_return std::move(packet).error();
        co_return std::optional<TransportPacket>(std::move(*packet));
    }
}

}  // namespace vondik::net
