#pragma once
// What a server offers beyond the base conversation, in the payload of
// handshake message 2, where a client that knows nothing of it reads and
// ignores it. One compact JSON object: the version of the offer, then one
// member per extension the server has enabled.
//
//   {"v":1,"keepalive":30,"resume":600,"flow":1,"commands":1,"commandbytes":1048576}
//
// A server with nothing enabled (flow control and commands, offered by
// default, turned off too) sends an empty payload, so its message 2 is the base
// conversation's, byte for byte. A client uses only what it finds
// in an offer of a version it knows; anything else it ignores.

#include <cstdint>
#include <optional>

#include "bytes.hpp"

namespace vondik::protocol {

inline constexpr std::uint32_t kOfferVersion = 1;
inline constexpr std::uint32_t kFlowVersion = 1;
inline constexpr std::uint32_t kCommandsVersion = 1;
inline constexpr std::uint32_t kForwardVersion = 1;
// The longest command text a server takes (after the Login, in data
// packets, when it does not fit in the Login's packet): 1 MiB.
inline constexpr std::uint32_t kMaxCommandBytes = 1024 * 1024;

struct Offer {
    // The server pings after this many seconds without traffic.
    std::optional<std::uint32_t> keepalive_secs;
    // A session may be resumed for this many seconds after its connection
    // broke.
    std::optional<std::uint32_t> resume_secs;
    // The client may ask for flow control (version 1 of its rule: Login's
    // "flow", then Acks by kFlowAckRule).
    bool flow = false;
    // The client may run a command instead of the shell (version 1: Login's
    // "command", Eof, Exit's "status" and "signal", standard error in
    // packets of its own kind).
    bool commands = false;
    // With commands: the longest command text the server takes, where one
    // that does not fit in the Login's packet follows it in data packets
    // (Login's "commandbytes"). Without it a command's text must fit in the
    // Login.
    std::optional<std::uint32_t> command_bytes;
    // The client may forward ports through the session (version 1: Login's
    // "forward" and "execute", the messages of forward_control.hpp, stream
    // bytes in packets of their own kind).
    bool forward = false;

    [[nodiscard]] bool empty() const noexcept {
        return !keepalive_secs && !resume_secs && !flow && !commands && !command_bytes && !forward;
    }
    bool operator==(const Offer&) const = default;
};

// The payload for message 2: empty when nothing is offered.
[[nodiscard]] Bytes encode_offer(const Offer& offer);

// The offer in a message 2 payload; an empty offer for an empty payload, a
// payload that is not an offer, or an offer of another version. Members it
// does not know are skipped, so later extensions can join.
[[nodiscard]] Offer parse_offer(ByteView payload);

}  // namespace vondik::protocol
