#pragma once
// A session's forwarded streams, as one side keeps them: their ids, what
// the peer may and may not send, and what this side sends next. A plain
// value: the programs read and write the connections and the sockets, tell
// it what happened, and ask it what to send (doc/protocol.md, "Port
// forwarding").
//
// One writer serves the whole session: the terminal's sender first, and
// only when it has nothing to send, next() here. next() takes its action
// (a credit is counted as told, bytes as sent): the caller sends it.
// Among the streams it goes round: each stream with something to send gets
// one packet, then the next one, so a hundred bulk streams share the path
// evenly and none waits behind another's bulk.
//
// The path. What all streams have on their way (sent and not yet confirmed
// as arrived) stays within a FlowWindow, the estimate of the path's
// bandwidth-delay product that the terminal's output uses too: the queues on
// the way stay short, so a keystroke sent beside a bulk forward waits
// behind about a round trip of it, not behind every stream's window.
//
// Ids. The client numbers the streams it opens 1, 3, 5..., the server 2,
// 4, 6..., each new one the next: an open with an id of this side's parity,
// or bytes, credits or shuts for an id never opened, are violations (the
// session ends). An open for an id at or below the peer's last is a repeat
// after a reattachment, answered again. A stream that was open and is gone (it
// ended, or was closed while a message was on its way) takes what comes
// late silently; a credit for it is answered with close, so that after a
// break a peer that kept it learns it is gone.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <type_traits>
#include <variant>

#include "bytes.hpp"
#include "flow_window.hpp"
#include "forward/stream.hpp"
#include "protocol/control.hpp"
#include "result.hpp"

namespace vondik::forward {

enum class Side { Client, Server };

// Everything a side may send about streams and listeners.
using StreamMessage = std::variant<protocol::Open, protocol::Listen, protocol::Incoming, protocol::Listening,
                                   protocol::ListenRefused, protocol::Opened, protocol::Refused, protocol::Credit,
                                   protocol::Shut, protocol::Close>;

// `message` as one side's control message (Union: ClientControl or
// ServerControl), or nullopt when that side does not send it.
template <class Union>
[[nodiscard]] std::optional<Union> as_control(const StreamMessage& message) {
    return std::visit(
        [](const auto& m) -> std::optional<Union> {
            if constexpr (std::is_constructible_v<Union, decltype(m)>) {
                return Union{m};
            } else {
                return std::nullopt;
            }
        },
        message);
}

// The actions next() gives.
struct SendMessage {
    StreamMessage message;
};
struct SendBytes {
    protocol::StreamId id = 0;
    std::uint64_t offset = 0;
    std::size_t size = 0;
};
struct WaitUntil {
    clock::time_point until = clock::time_point::max();
};
using StreamAction = std::variant<SendMessage, SendBytes, WaitUntil>;

// What a message from the peer did to its stream.
enum class Touched {
    Open,  // the stream is there: its local connection may have work
    Gone,  // the stream is not (any more): its local connection is closed
};

class Streams {
public:
    // Streams open at once in one session, both sides' together.
    static constexpr std::size_t kMaxStreams = 4096;
    // The windows all streams may offer together.
    static constexpr std::size_t kSessionWindow = 16 * 1024 * 1024;

    explicit Streams(Side side) : side_(side), next_id_(side == Side::Client ? 1 : 2) {}

    [[nodiscard]] std::size_t size() const noexcept { return streams_.size(); }
    [[nodiscard]] Stream* find(protocol::StreamId id) noexcept;

    // --- streams this side opens (its local connection is there)
    // The new stream's id, or nullopt at the bound. The caller queues the
    // Open (or, on the server, the Incoming) that announces it.
    [[nodiscard]] std::optional<protocol::StreamId> open();
    // The peer's answers to them. A refusal removes the stream: true when
    // it was there (its local connection is closed).
    [[nodiscard]] Result<void> peer_opened(protocol::StreamId id);
    [[nodiscard]] Result<bool> peer_refused(protocol::StreamId id);

    // --- streams the peer opens
    // True: the stream is there, and the caller connects it and answers
    // (connected / refused). False: answered here: refused at once (too
    // many streams), or an open repeated after a reattachment (answered
    // again when the stream is connected, with close when it is gone). An
    // id of this side's is a violation.
    [[nodiscard]] Result<bool> peer_opens(protocol::StreamId id);
    void connected(protocol::StreamId id);
    void refuse(protocol::StreamId id, protocol::RefusalCause cause, std::string reason);

    // --- from the peer
    [[nodiscard]] Result<Touched> peer_data(protocol::StreamId id, ByteView bytes, clock::time_point now);
    [[nodiscard]] Result<Touched> peer_credit(const protocol::Credit& credit, clock::time_point now);
    [[nodiscard]] Result<Touched> peer_shut(protocol::StreamId id, clock::time_point now);
    // The peer closed the stream: true when it was there.
    [[nodiscard]] bool peer_closed(protocol::StreamId id);

    // --- from the local connections
    // A stream's local connection failed or was reset: the peer is told
    // (close) and the stream is gone.
    void local_failed(protocol::StreamId id);
    // After a stream's local connection was read, written or ended: the
    // stream is removed once it is over. True when it is gone.
    bool settle(protocol::StreamId id);

    // --- messages of the caller's own (listeners, opens)
    // Opens (Open, Incoming) and listens are kept until answered, and sent
    // again after a reattachment.
    void queue(StreamMessage message);
    // The server answered a listen (listening or listen_refused).
    void listen_answered(protocol::ListenerId id) { unanswered_listens_.erase(id); }

    // --- sending
    [[nodiscard]] StreamAction next(clock::time_point now);
    // The bytes of a SendBytes just taken; valid until the next call here.
    [[nodiscard]] ByteView bytes(const SendBytes& send) const noexcept;

    // --- the connection
    // A new connection of a resumable session: every stream tells its
    // count first, then goes on from the peer's.
    void reattached();

    // For the log and the tests.
    [[nodiscard]] std::size_t window_total() const noexcept { return window_total_; }
    [[nodiscard]] const FlowWindow& path() const noexcept { return path_; }

private:
    [[nodiscard]] bool is_own(protocol::StreamId id) const noexcept { return (id % 2 == 1) == (side_ == Side::Client); }
    // For a message about `id`: the stream, nullptr for one that is gone,
    // or a violation for one never opened.
    [[nodiscard]] Result<Stream*> known(protocol::StreamId id, const char* what);
    void erase(protocol::StreamId id);
    [[nodiscard]] std::size_t path_room() const noexcept;
    [[nodiscard]] std::optional<StreamAction> next_of(Stream& stream, clock::time_point now);

    Side side_;
    protocol::StreamId next_id_;
    protocol::StreamId last_peer_id_ = 0;
    std::map<protocol::StreamId, Stream> streams_;
    std::deque<StreamMessage> messages_;
    std::map<protocol::StreamId, StreamMessage> unanswered_opens_;
    std::map<protocol::ListenerId, protocol::Listen> unanswered_listens_;
    protocol::StreamId turn_ = 0;  // the stream that sent last: the next one after it goes first
    std::size_t window_total_ = 0;
    FlowWindow path_;
    std::uint64_t path_sent_ = 0;
    std::uint64_t path_confirmed_ = 0;
};

}  // namespace vondik::forward
