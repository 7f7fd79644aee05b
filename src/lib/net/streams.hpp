#pragma once
// The WebSocket streams of both programs.
//
// The server speaks plain WebSocket over TCP (a TLS proxy in front of it
// terminates TLS); the client speaks ws:// or wss://, over its TCP
// connection or, through an https:// proxy, over the TLS with the proxy
// (ClientLink). Each runs over FailFast, so a violation ends the connection
// at once. Every step of the
// conversation is written once, for any of these streams, and compiled for
// the streams of the side that takes it (the server's in-memory stream for
// the fuzzer is net/memory_ws.hpp, outside the programs).

#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>

#include "net/client_link.hpp"
#include "net/fail_fast.hpp"

namespace vondik::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The server's side of every connection.
using ServerWs = websocket::stream<FailFast<beast::tcp_stream>>;

// The client's ws:// reads go through a buffer of its own: Beast reads a
// frame's header in pieces of at most 1536 bytes, so without one a 4 KB
// message costs two receive calls; with it one receive usually serves
// several messages. (TLS buffers its records already.)
using BufferedLink = beast::buffered_read_stream<ClientLink, beast::flat_buffer>;
using PlainWs = websocket::stream<FailFast<BufferedLink>>;
using TlsWs = websocket::stream<FailFast<beast::ssl_stream<ClientLink>>>;
inline constexpr std::size_t kPlainReadBuffer = 65536;
// What a client masks and writes at once (see dial::connect).
inline constexpr std::size_t kClientWriteBuffer = 65536;

}  // namespace vondik::net

// Explicit instantiations of a function template, in the one source file
// that includes its definition (its *_impl.hpp): for the server's stream
// (the server's steps), the client's two (the client's steps), or all three
// (the steps both sides take).
#define VONDIK_SERVER_WS(INSTANTIATE) INSTANTIATE(::vondik::net::ServerWs)
#define VONDIK_CLIENT_WS(INSTANTIATE)   \
    INSTANTIATE(::vondik::net::PlainWs) \
    INSTANTIATE(::vondik::net::TlsWs)
#define VONDIK_EVERY_WS(INSTANTIATE) \
    VONDIK_SERVER_WS(INSTANTIATE)    \
    VONDIK_CLIENT_WS(INSTANTIATE)
