#pragma once
// The control messages of port forwarding (doc/protocol.md, "Port
// forwarding"): streams opened, answered, confirmed, half-closed and
// closed, and listeners on the server's side. Only between peers that
// agreed on forwarding; a stream's bytes travel in packets of their own
// kind.
//
//   client to server
//   {"type":"open","id":1,"host":"db.internal","port":5432}
//   {"type":"listen","id":1,"host":"","port":8080}
//   server to client
//   {"type":"open","id":2,"listener":1,"peer":"127.0.0.1:51234"}
//   {"type":"listening","id":1,"port":8080}
//   {"type":"listen_refused","id":1,"reason":"..."}
//   either way
//   {"type":"opened","id":1}
//   {"type":"refused","id":1,"cause":"refused","reason":"..."}
//   {"type":"credit","id":1,"received":1048576,"window":262144}
//   {"type":"shut","id":1}
//   {"type":"close","id":1}

#include <cstdint>
#include <string>
#include <string_view>

namespace vondik::protocol {

// A stream's id: odd for the streams the client opens, even for the
// server's; never 0, never reused in a session.
using StreamId = std::uint32_t;
// A listener's id, the client's own numbering.
using ListenerId = std::uint32_t;

// The client asks the server to connect to host:port (a name resolved on
// the server's side) as stream `id`.
struct Open {
    StreamId id = 0;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Open&) const = default;
};

// The client asks the server to listen on host:port (host empty: the
// server's default; port 0: the server chooses).
struct Listen {
    ListenerId id = 0;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Listen&) const = default;
};

// A connection from `peer` came to `listener`: the server opens stream `id`
// to the client, which connects it to that listener's target.
struct Incoming {
    StreamId id = 0;
    ListenerId listener = 0;
    std::string peer;
    bool operator==(const Incoming&) const = default;
};

// The listener is bound, on `port` (the one the server chose, for 0).
struct Listening {
    ListenerId id = 0;
    std::uint16_t port = 0;
    bool operator==(const Listening&) const = default;
};

struct ListenRefused {
    ListenerId id = 0;
    std::string reason;
    bool operator==(const ListenRefused&) const = default;
};

// The stream is connected at the answering side.
struct Opened {
    StreamId id = 0;
    bool operator==(const Opened&) const = default;
};

// Why a stream could not be opened, as a program (a SOCKS proxy's reply)
// tells it on; the reason says it to the user.
enum class RefusalCause : std::uint8_t {
    Denied,       // "denied": the policy forbids it, or too many streams
    Unreachable,  // "unreachable": the name does not resolve, or no route
    Refused,      // "refused": nobody listens there
    TimedOut,     // "timeout": no answer in time
    Failed,       // "failed": anything else, and any cause not known here
};
[[nodiscard]] std::string_view refusal_cause_name(RefusalCause cause) noexcept;
// Failed for a name not known here (a later peer's).
[[nodiscard]] RefusalCause refusal_cause_of(std::string_view name) noexcept;

// The stream could not be opened, and why.
struct Refused {
    StreamId id = 0;
    RefusalCause cause = RefusalCause::Failed;
    std::string reason;  // for the user
    bool operator==(const Refused&) const = default;
};

// The receiver of a stream has taken `received` of its bytes (its shut
// counting as one more) and takes `window` more beyond them.
struct Credit {
    StreamId id = 0;
    std::uint64_t received = 0;
    std::uint64_t window = 0;
    bool operator==(const Credit&) const = default;
};

// No more bytes come from this side on the stream (its sending half shut).
struct Shut {
    StreamId id = 0;
    bool operator==(const Shut&) const = default;
};

// The stream ends at once, both ways.
struct Close {
    StreamId id = 0;
    bool operator==(const Close&) const = default;
};

}  // namespace vondik::protocol
