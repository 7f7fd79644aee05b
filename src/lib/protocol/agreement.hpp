#pragma once
// What the two sides of a session agreed on: worked out once, from what the
// server offered (handshake message 2) and what the client's Login asked
// for, by both programs alike. The client asks only for what it was offered
// and the server grants only what it offered, so the same function of the
// same two messages gives each side the same answer; each program keeps
// its own settings (the server's bound and window, the client's keep-alive)
// beside it.
//
//   resumable   the Login asks for a resumable session (new, or one to take
//               up again) and the offer has them
//   flow        the Login asks for flow control and the offer has it: the
//               client confirms the output it receives
//   command     the Login names a command and the offer has commands: it
//               runs instead of the shell, its input ends with Eof, its
//               standard error comes in packets of its own kind
//   pty         what runs has a pseudo-terminal (the shell always; a
//               command when it asked for one): window sizes are sent, and
//               the streams go in a terminal's small packets
//   forward     the Login asks for port forwarding and the offer has it:
//               streams, listeners and packets of kind 4
//   execute     something runs (a shell or a command); false only with
//               forwarding, when the Login asked for none (ssh's -N): the
//               session is its streams, until the client ends it

#include <cstddef>
#include <ostream>

#include "protocol/control.hpp"
#include "protocol/offer.hpp"
#include "protocol/packet.hpp"

namespace vondik::protocol {

// The most one packet of a terminal's stream carries, either way.
inline constexpr std::size_t kTerminalChunk = 8192;

struct Agreement {
    bool resumable = false;
    bool flow = false;
    bool command = false;
    bool pty = true;
    bool forward = false;
    bool execute = true;

    // The receiver of the output confirms it (Acks): to let the sender drop
    // it (resumption) or send more (flow control).
    [[nodiscard]] bool output_confirmed() const noexcept { return resumable || flow; }
    // A command's byte streams without a terminal: bulk data.
    [[nodiscard]] bool bulk() const noexcept { return command && !pty; }
    // The most one read of a stream takes and one packet of it carries.
    [[nodiscard]] std::size_t chunk() const noexcept;
    // The Ack rule of the output's receiver.
    [[nodiscard]] AckRule output_ack_rule() const noexcept { return flow ? kFlowAckRule : kResumeAckRule; }
    // The packet kinds each side takes.
    [[nodiscard]] PacketKinds client_receives() const noexcept { return {.error_output = command, .streams = forward}; }
    [[nodiscard]] PacketKinds server_receives() const noexcept { return {.streams = forward}; }

    bool operator==(const Agreement&) const = default;
};

// A Login that asks for more than `offer` has gets only what it has (the
// server ignores the rest, as one that knows nothing of it would).
[[nodiscard]] Agreement agree(const Offer& offer, const Login& login);

std::ostream& operator<<(std::ostream& out, const Agreement& agreement);

}  // namespace vondik::protocol
