#include "packet.hpp"

#include <cstring>

namespace vondik::crypto {
namespace {

template <class Message>
Result<Bytes> encode_control_impl(const Message& message) {
    // The JSON goes to a scratch string first so the packet is allocated
    // once, at its final length.
    const std::string text = protocol::to_json(message);
    Bytes packet(text.size() + 1);
    packet[0] = static_cast<std::uint8_t>(PacketKind::Control);
    std::memcpy(packet.data() + 1, text.data(), text.size());
    return packet;
}

}  // namespace

Bytes encode_data(ByteView bytes) {
    Bytes packet(bytes.size() + 1);
    packet[0] = static_cast<std::uint8_t>(PacketKind::Data);
    if (!bytes.empty()) std::memcpy(packet.data() + 1, bytes.data(), bytes.size());
    return packet;
}

Result<Bytes> encode_control(const protocol::ClientControl& message) { return encode_control_impl(message); }
Result<Bytes> encode_control(const protocol::ServerControl& message) { return encode_control_impl(message); }

Result<DecodedPacket> decode_packet(ByteView packet) {
    if (packet.empty()) return Error::msg("empty encrypted packet");
    switch (packet[0]) {
    case static_cast<std::uint8_t>(PacketKind::Control): return DecodedPacket{PacketKind::Control, packet.subspan(1)};
    case static_cast<std::uint8_t>(PacketKind::Data): return DecodedPacket{PacketKind::Data, packet.subspan(1)};
    default: return Error::msg("unknown encrypted packet kind " + std::to_string(packet[0]));
    }
}

Result<Bytes> encrypt(TransportState& transport, ByteView packet) {
    if (packet.size() > kMaxPacket) return Error::msg("input error");
    Bytes message(packet.size() + kTagLen);
    if (auto r = transport.sender().encrypt({}, packet, message.data()); !r) return std::move(r).error();
    return message;
}

Result<Bytes> decrypt(TransportState& transport, ByteView message) {
    if (message.size() > kMaxNoiseMessage) return Error::msg("input error");
    if (message.size() < kTagLen) return Error::msg("decrypt error");
    Bytes packet(message.size() - kTagLen);
    std::uint8_t scratch;  // a valid pointer for an empty packet
    if (auto r = transport.receiver().decrypt({}, message, packet.empty() ? &scratch : packet.data()); !r) {
        return std::move(r).error();
    }
    return packet;
}

}  // namespace vondik::crypto
