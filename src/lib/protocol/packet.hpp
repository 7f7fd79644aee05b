#pragma once
// Packets: the plaintext of one transport message.
//
//   byte 0      kind: 1 = control (JSON of one control message), 2 = data,
//               3 = a remote command's standard error (server to client, and
//               only in a session that runs a command), 4 = a forwarded
//               stream's bytes (only where forwarding was agreed)
//   bytes 1..   body; for kind 4 the stream's id (4 bytes, big-endian),
//               then 1 to kMaxStreamBytes bytes of the stream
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

// The most one packet of a forwarded stream carries.
inline constexpr std::size_t kMaxStreamBytes = 60 * 1024;
inline constexpr std::size_t kStreamHeader = 1 + 4;
static_assert(kStreamHeader + kMaxStreamBytes <= kMaxPacket);

enum class PacketKind : std::uint8_t { Control = 1, Data = 2, ErrorOutput = 3, Stream = 4 };

// Which kinds a receiver takes beyond control and data: a command's
// standard error only where it asked for a command, streams only where
// forwarding was agreed; elsewhere they are unknown, as they always were.
struct PacketKinds {
    bool error_output = false;
    bool streams = false;
};

struct DecodedPacket {
    PacketKind kind;
    ByteView body;        // refers into the decoded bytes; a stream's without its id
    StreamId stream = 0;  // kind 4
};

// Kind byte 2 (or `kind`) followed by the bytes.
[[nodiscard]] Bytes encode_data(ByteView bytes, PacketKind kind = PacketKind::Data);
// Kind byte 4, the id and the bytes (1 to kMaxStreamBytes).
[[nodiscard]] Bytes encode_stream(StreamId id, ByteView bytes);
// Kind byte 1 followed by the message's JSON text, written in place: no
// other copy of a Login's password is made.
[[nodiscard]] Bytes encode_control(const ClientControl& message);
[[nodiscard]] Bytes encode_control(const ServerControl& message);

// "empty encrypted packet", "unknown encrypted packet kind N", or a stream
// packet without its id or bytes, or with too many.
[[nodiscard]] vondik::Result<DecodedPacket> decode_packet(ByteView packet, PacketKinds kinds = {});

}  // namespace vondik::protocol
