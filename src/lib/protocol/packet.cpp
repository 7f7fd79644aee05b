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

vondik::Result<DecodedPacket> decode_stream(ByteView packet) {
    if (packet.size() < kStreamHeader) return vondik::Error::msg("stream packet without its id");
    if (packet.size() == kStreamHeader) return vondik::Error::msg("stream packet without bytes");
    if (packet.size() > kStreamHeader + kMaxStreamBytes) {
        return vondik::Error::msg("stream packet of " + std::to_string(packet.size() - kStreamHeader) +
                                  " bytes, more than " + std::to_string(kMaxStreamBytes));
    }
    StreamId id = 0;
    for (std::size_t i = 1; i < kStreamHeader; ++i) id = (id << 8) | packet[i];
    return DecodedPacket{PacketKind::Stream, packet.subspan(kStreamHeader), id};
}

}  // namespace

Bytes encode_data(ByteView bytes, PacketKind kind) {
    Bytes packet(bytes.size() + 1);
    packet[0] = static_cast<std::uint8_t>(kind);
    if (!bytes.empty()) std::memcpy(packet.data() + 1, bytes.data(), bytes.size());
    return packet;
}

Bytes encode_stream(StreamId id, ByteView bytes) {
    Bytes packet(kStreamHeader + bytes.size());
    packet[0] = static_cast<std::uint8_t>(PacketKind::Stream);
    for (std::size_t i = 0; i < 4; ++i) packet[1 + i] = static_cast<std::uint8_t>(id >> (8 * (3 - i)));
    if (!bytes.empty()) std::memcpy(packet.data() + kStreamHeader, bytes.data(), bytes.size());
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
        if (kinds.error_output) return DecodedPacket{PacketKind::ErrorOutput, packet.subspan(1)};
        break;
    case static_cast<std::uint8_t>(PacketKind::Stream):
        if (kinds.streams) return decode_stream(packet);
        break;
    default: break;
    }
    return vondik::Error::msg("unknown encrypted packet kind " + std::to_string(packet[0]));
}

}  // namespace vondik::protocol
