#include "net/handshake_impl.hpp"
#include "net/streams.hpp"

namespace vondik::net {

// The client opens the handshake, the server answers.
#define VONDIK_INSTANTIATE(Ws)                                                                                        \
    template asio::awaitable<Result<crypto::TransportState>> establish_encryption_as_initiator(Ws&, std::string_view, \
                                                                                               Bytes*);
VONDIK_CLIENT_WS(VONDIK_INSTANTIATE)
#undef VONDIK_INSTANTIATE

#define VONDIK_INSTANTIATE(Ws)                                                     \
    template asio::awaitable<Result<Responded>> establish_encryption_as_responder( \
        Ws&, std::string_view, std::chrono::steady_clock::duration, ByteView);
VONDIK_SERVER_WS(VONDIK_INSTANTIATE)
#undef VONDIK_INSTANTIATE

}  // namespace vondik::net
