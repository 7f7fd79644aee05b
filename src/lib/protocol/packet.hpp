#pragma once
// Packets: the plaintext of one transport message.
//
//   byte 0      kind: 1 = control (JSON of one control message), 2 = data,
//               3 = a remote command's standard error (server to client, and
//               only in a session that runs a command)
//   bytes 1..   body
//
// No length field, padding or sequence number: the length is that of the
// decrypted message, so a packet is at most 65519 bytes.

#include <cstdint>

#include "bytes.hpp"
#include "protocol/control.hpp"
#include "result.hpp"

namespace vondik::protocol {

inline constexpr std::size_t kMaxPacket = 65519;

// What a command's byte streams (without a terminal) read and send at once:
// large packets for bulk data, which no one watches arrive key by key. A
// terminal's stay small, so an interrupt waits behind little.
inline constexpr std::size_t kStreamChunk = 60 * 1024;
static_assert(kStreamChunk < kMaxPacket);

enum class PacketKind : std::uint8_t { Control = 1, Data = 2, ErrorOutput = 3 };

// Which kinds a receiver takes: a command's standard error only where it
// asked for a command; everywhere else kind 3 is unknown, as it always was.
enum class PacketKinds : std::uint8_t { Base, WithErrorOutput };

struct DecodedPacket {
    PacketKind kind;
    ByteView body;  // refers into the decoded bytes
};

// Kind byte 2 (or `kind`) followed by the bytes.
[[nodiscard]] Bytes encode_data(ByteView bytes, PacketKind kind = PacketKind::Data);
// Kind byte 1 followed by the message's JSON text, written in place: no
// other copy of a Login's password is made.
[[nodiscard]] Bytes encode_control(const ClientControl& message);
[[nodiscard]] Bytes encode_control(const ServerControl& message);

// "empty encrypted packet", or "unknown encrypted packet kind N".
[[nodiscard]] vondik::Result<DecodedPacket> decode_packet(ByteView packet, PacketKinds kinds = PacketKinds::Base);

}  // namespace vondik::protocol
