#pragma once
// The server's side of a SOCKS conversation, as a plain value: the local
// end of a dynamic forward feeds it what a SOCKS client sends and is told
// what to do next. Nothing here reads, writes or resolves a name.
//
// It speaks SOCKS 5 (RFC 1928) with one method, no authentication, and
// SOCKS 4 with its 4a extension (a host name after the user id, announced
// by the address 0.0.0.x, x not 0). CONNECT is the only command: BIND and
// UDP ASSOCIATE are refused with their protocol's reply. The target comes
// back as text, to be resolved where the connection is made: a name as the
// client gave it, an IPv4 address dotted, an IPv6 address in its canonical
// form (no brackets), and the port.
//
//   caller                         SocksServer
//   feed(bytes)                    NeedMore: read and feed more
//                                  Reply: write the bytes, then feed({}) (or
//                                    what was read since): the request may
//                                    have come with the greeting
//                                  Connect: open a connection to the target
//                                  Fail: write the reply (none for a client
//                                    that is not SOCKS), then close
//   connected(bound)/refused(why)  after Connect, the last reply to write;
//                                  after a refusal, close
//   leftover()                     what the client sent after its request:
//                                  the first bytes for the target
//
// Bounded: a request is judged within a few hundred bytes. SOCKS 4's user
// id and 4a's host name end with a NUL; each may have kMaxSocks4Field
// bytes before it, and a longer one fails.
//
// A malformed request fails with the reply its protocol has for it: in
// SOCKS 5 an unknown command 0x07, an unknown address type 0x08, anything
// else (a wrong version or reserved byte, an empty host name, one with a
// control character or a blank) a general failure, 0x01; in SOCKS 4 the
// one rejection, 0x5B. A request for port 0 is refused as not allowed
// (SOCKS 5 0x02): nothing can be connected to there, on any host, so no
// connection is opened only to fail. A request whose framing holds (its
// version, reserved byte and address type) is read to its end before it
// is judged: a client closed on while it still sends may lose the reply
// to a reset.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "bytes.hpp"

namespace vondik::forward {

// The longest SOCKS 4 user id and SOCKS 4a host name taken, without their NUL.
inline constexpr std::size_t kMaxSocks4Field = 255;

enum class SocksVersion : std::uint8_t { Socks4, Socks4a, Socks5 };

class SocksServer {
public:
    // Where the client asks to be connected.
    struct Target {
        std::string host;
        std::uint16_t port = 0;
        bool operator==(const Target&) const = default;
    };

    // Read more, and feed it.
    struct NeedMore {
        bool operator==(const NeedMore&) const = default;
    };
    // Write `bytes` to the client, then feed again.
    struct Reply {
        Bytes bytes;
        bool operator==(const Reply&) const = default;
    };
    // Open a connection to `target`; then call connected() or refused().
    struct Connect {
        Target target;
        SocksVersion version = SocksVersion::Socks5;
        bool operator==(const Connect&) const = default;
    };
    // Write `reply` (it may be empty), then close; `reason` says why.
    struct Fail {
        Bytes reply;
        std::string reason;
        bool operator==(const Fail&) const = default;
    };
    using Step = std::variant<NeedMore, Reply, Connect, Fail>;

    // The address the connection to the target was made from, as the
    // success reply reports it.
    struct Bound {
        std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>> address;
        std::uint16_t port = 0;
        bool operator==(const Bound&) const = default;
    };

    // Why the connection to the target was not made; the values are SOCKS
    // 5's reply codes (SOCKS 4 has one rejection for all).
    enum class Refusal : std::uint8_t {
        GeneralFailure = 0x01,
        NotAllowed = 0x02,
        NetworkUnreachable = 0x03,
        HostUnreachable = 0x04,
        ConnectionRefused = 0x05,
        TtlExpired = 0x06,
    };

    // Takes the bytes the client sent (none: only what is already here).
    // Once it has returned Connect, further bytes join leftover() and the
    // step is NeedMore; once it has returned Fail, it fails again with no
    // reply.
    [[nodiscard]] Step feed(ByteView bytes);

    // The success reply, with the address the connection was made from
    // when it is known (else zeros). Only after Connect: else nothing.
    [[nodiscard]] Bytes connected(const std::optional<Bound>& bound);
    // The refusal, for `why`. Only after Connect: else nothing.
    [[nodiscard]] Bytes refused(Refusal why);

    // What the client sent beyond its request, once Connect is returned.
    [[nodiscard]] ByteView leftover() const noexcept;

private:
    enum class Phase { Version, Methods, Request5, Request4, Connecting, Answered, Failed };

    [[nodiscard]] Step next();
    [[nodiscard]] Step version();
    [[nodiscard]] Step methods();
    [[nodiscard]] Step request5();
    [[nodiscard]] Step request4();
    [[nodiscard]] Step judge(std::uint8_t command, Target target, std::size_t request_size);
    [[nodiscard]] Step fail(Bytes reply, std::string reason);

    Phase phase_ = Phase::Version;
    SocksVersion version_ = SocksVersion::Socks5;
    // Received and not yet taken: the part of the conversation not yet
    // judged, then (from Connect on) the leftover.
    Bytes buffer_;
};

std::ostream& operator<<(std::ostream& out, const SocksServer::Step& step);
std::ostream& operator<<(std::ostream& out, SocksVersion version);

}  // namespace vondik::forward
