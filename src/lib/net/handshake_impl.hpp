#pragma once
// The definitions of the handshake's steps (net/handshake.hpp), for the
// units that instantiate them: net/handshake.cpp for the programs' streams,
// net/memory_ws.cpp for the in-memory one.

#include <boost/beast/core/flat_buffer.hpp>
#include <utility>

#include "net/handshake.hpp"
#include "net/receive.hpp"
#include "net/ws_io.hpp"

namespace vondik::net {
namespace detail {

// Both messages have been written and read, so the handshake is finished
// and the split cannot fail.
inline crypto::TransportState into_transport(crypto::HandshakeState handshake) {
    return *std::move(handshake).into_transport();
}

}  // namespace detail

template <class Ws>
asio::awaitable<Result<crypto::TransportState>> establish_encryption_as_initiator(Ws& ws, std::string_view e2ee_key,
                                                                                  Bytes* offer) {
    auto handshake = crypto::build_initiator(e2ee_key);
    // -> psk, e
    auto first = handshake.write_message({});
    if (!first) co_return std::move(first).error();
    if (auto sent = co_await send_binary(ws, *first); !sent) co_return std::move(sent).error();

    // <- e, ee
    beast::flat_buffer buffer;
    auto second = co_await receive_message(ws, buffer, kClientAwaitsHandshake, std::nullopt);
    if (!second) co_return std::move(second).error();
    auto payload = handshake.read_message(*second);
    if (!payload) co_return std::move(payload).error();
    if (offer != nullptr) *offer = std::move(*payload);
    co_return detail::into_transport(std::move(handshake));
}

template <class Ws>
asio::awaitable<Result<Responded>> establish_encryption_as_responder(Ws& ws, std::string_view e2ee_key,
                                                                     std::chrono::steady_clock::duration timeout,
                                                                     ByteView offer) {
    auto handshake = crypto::build_responder(e2ee_key);
    // -> psk, e
    beast::flat_buffer buffer;
    auto first = co_await receive_message(ws, buffer, kServerAwaitsHandshake, timeout);
    if (!first) co_return std::move(first).error();
    if (auto payload = handshake.read_message(*first); !payload) {
        if (handshake.rejected_by_key()) co_return Responded{WrongKey{std::move(payload).error()}};
        co_return std::move(payload).error();
    }

    // <- e, ee
    auto second = handshake.write_message(offer);
    if (!second) co_return std::move(second).error();
    if (auto sent = co_await send_binary(ws, *second); !sent) co_return std::move(sent).error();
    co_return Responded{detail::into_transport(std::move(handshake))};
}

}  // namespace vondik::net
