#include "net/receive_impl.hpp"
#include "net/streams.hpp"

namespace vondik::net {

// Every step of both sides receives; in the terminal phase both sides read
// transport packets.
#define VONDIK_INSTANTIATE(Ws)                                                                                        \
    template asio::awaitable<Result<ByteView>> receive_message(Ws&, beast::flat_buffer&, const StepTexts&, Deadline); \
    template asio::awaitable<Result<TransportPacket>> receive_packet(Ws&, crypto::TransportState&, const StepTexts&,  \
                                                                     Deadline);                                       \
    template asio::awaitable<Result<std::optional<TransportPacket>>> read_transport_packet(                           \
        Ws&, crypto::TransportState&, beast::flat_buffer&, protocol::PacketKinds);
VONDIK_EVERY_WS(VONDIK_INSTANTIATE)
#undef VONDIK_INSTANTIATE

}  // namespace vondik::net
