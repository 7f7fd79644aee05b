#include "packet.hpp"

#include <cstring>
#include <string>

namespace vondik::protocol {
namespace {

template <class Message>
Bytes encode_control_impl(const Message& message) {
    Bytes packet(1 + json_size(message));
    packet[0] = static_cast<std::uint8_t>(PacketKind::Control);
    write_json(message, reinterpret_cast<char*>(packet.data() + 1));
    return packet;
}

}  // namespace

Bytes encode_data(ByteView bytes, PacketKind kind) {
    Bytes packet(bytes.size() + 1);
    packet[0] = static_cast<std::uint8_t>(kind);
    if (!bytes.empty()) std::memcpy(packet.data() + 1, bytes.data(), bytes.size());
    return packet;
}

Bytes encode_control(const ClientControl& message) { return encode_control_impl(message); }
Bytes encode_control(const ServerControl& message) { return encode_control_impl(message); }

vondik::Result<DecodedPacket> decode_packet(ByteView packet, PacketKinds kinds) {
    if (packet.empty()) return vondik::Error::msg("empty encrypted packet");
    switch (packet[0]) {
    case static_cast<std::uint8_t>(PacketKind::Control): return DecodedPacket{PacketKind::Control, packet.subspan(1)};
    case static_cast<std::uint8_t>(PacketKind::Data): return DecodedPacket{PacketKind::Data, packet.subspan(1)};
    case static_cast<std::uint8_t>(PacketKind::ErrorOutput):
        if (kinds == PacketKinds::WithErrorOutput) return DecodedPacket{PacketKind::ErrorOutput, packet.subspan(1)};
        [[fallthrough]];
    default: return vondik::Error::msg("unknown encrypted packet kind " + std::to_string(packet[0]));
    }
}

}  // namespace vondik::protocol
