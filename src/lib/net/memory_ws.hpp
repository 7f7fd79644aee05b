#pragma once
// The server's side over an in-memory stream (Beast's test stream): its way
// in up to the login, driven without sockets by the fuzzer and the tests
// that replay its corpus. Not part of either program: the library
// vondik_net_memory compiles the server's steps for it.

#include <boost/beast/_experimental/test/stream.hpp>

#include "net/streams.hpp"

namespace vondik::net {

using MemoryServerWs = websocket::stream<FailFast<beast::test::stream>>;

}  // namespace vondik::net
