#pragma once
// The WebSocket streams of both programs.
//
// The server speaks plain WebSocket over TCP (a TLS proxy in front of it
// terminates TLS); the client speaks ws:// or wss://. Each runs over
// FailFast, so a violation ends the connection at once. Every step of the
// conversation is written once, for any of these streams, and compiled for
// exactly these (and an in-memory one for the fuzzer).

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>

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
using BufferedTcp = beast::buffered_read_stream<beast::tcp_stream, beast::flat_buffer>;
using PlainWs = websocket::stream<FailFast<BufferedTcp>>;
using TlsWs = websocket::stream<FailFast<beast::ssl_stream<beast::tcp_stream>>>;
inline constexpr std::size_t kPlainReadBuffer = 65536;

// The server's side over an in-memory stream: its way in up to the login,
// driven without sockets by the fuzzer and the tests that replay its corpus.
using MemoryServerWs = websocket::stream<FailFast<beast::test::stream>>;

}  // namespace vondik::net

// Explicit instantiations of a function template for the streams, in the one
// source file that defines it.
#define VONDIK_FOR_EACH_WS(INSTANTIATE)  \
    INSTANTIATE(::vondik::net::ServerWs) \
    INSTANTIATE(::vondik::net::PlainWs)  \
    INSTANTIATE(::vondik::net::TlsWs)    \
    INSTANTIATE(::vondik::net::MemoryServerWs)
