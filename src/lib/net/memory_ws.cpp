// The server's steps up to the login, for the in-memory stream: the same
// definitions the programs' streams get, instantiated here; and the test
// stream's own sources, which net/asio_impl.cpp leaves out.

#include "net/memory_ws.hpp"

// After the stream's declarations, in the order <boost/beast/src.hpp> has.
// clang-format off
#include <boost/beast/_experimental/test/impl/error.ipp>
#include <boost/beast/_experimental/test/impl/fail_count.ipp>
#include <boost/beast/_experimental/test/impl/stream.ipp>
#include <boost/beast/_experimental/test/detail/stream_state.ipp>
// clang-format on

#include "net/handshake_impl.hpp"
#include "net/login_impl.hpp"
#include "net/receive_impl.hpp"

namespace vondik::net {

template asio::awaitable<Result<ByteView>> receive_message(MemoryServerWs&, beast::flat_buffer&, const StepTexts&,
                                                           Deadline);
template asio::awaitable<Result<TransportPacket>> receive_packet(MemoryServerWs&, crypto::TransportState&,
                                                                 const StepTexts&, Deadline);
template asio::awaitable<Result<Responded>> establish_encryption_as_responder(MemoryServerWs&, std::string_view,
                                                                              std::chrono::steady_clock::duration,
                                                                              ByteView);
template asio::awaitable<Result<protocol::Login>> receive_login(MemoryServerWs&, crypto::TransportState&,
                                                                std::chrono::steady_clock::duration);
template asio::awaitable<Result<void>> send_auth(MemoryServerWs&, crypto::TransportState&, AuthAnswer,
                                                 std::optional<protocol::Resume>);
template asio::awaitable<Result<std::string>> receive_command_text(MemoryServerWs&, crypto::TransportState&,
                                                                   std::uint64_t, std::chrono::steady_clock::duration);

}  // namespace vondik::net
