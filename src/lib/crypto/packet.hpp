#pragma once
// Packets: the plaintext of one Noise transport message.
//
//   byte 0      kind: 1 = control (JSON of one control message), 2 = data
//   bytes 1..   body
//
// No length field, padding or sequence number: the length is that of the
// decrypted message. An encrypted message is 16 bytes longer than its
// packet, so the Noise limit of 65535 bytes allows packets of 65519 bytes.

#include <cstdint>

#include "noise.hpp"
#include "primitives.hpp"
#include "protocol/control.hpp"
#include "result.hpp"

namespace vondik::crypto {

inline constexpr std::size_t kMaxPacket = kMaxNoiseMessage - kTagLen;  // 65519

enum class PacketKind : std::uint8_t { Control = 1, Data = 2 };

struct DecodedPacket {
    PacketKind kind;
    ByteView body;  // refers into the decoded bytes
};

// Kind byte 2 followed by the bytes.
[[nodiscard]] Bytes encode_data(ByteView bytes);
// Kind byte 1 followed by the message's JSON text.
[[nodiscard]] Result<Bytes> encode_control(const protocol::ClientControl& message);
[[nodiscard]] Result<Bytes> encode_control(const protocol::ServerControl& message);

// "empty encrypted packet", or "unknown encrypted packet kind N".
[[nodiscard]] Result<DecodedPacket> decode_packet(ByteView packet);

// One transport message each way. encrypt fails with "input error" for a
// packet over 65519 bytes and with "state error: Exhausted" at the counter's
// limit; decrypt fails with "input error" over 65535 bytes and with
// "decrypt error" for a message that is short or does not verify. A failed
// call leaves the counter where it was.
[[nodiscard]] Result<Bytes> encrypt(TransportState& transport, ByteView packet);
[[nodiscard]] Result<Bytes> decrypt(TransportState& transport, ByteView message);

}  // namespace vondik::crypto
