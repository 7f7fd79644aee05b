#pragma once
// The sending rules of a session's two directions, as plain values: what
// may be read, what is sent next, and when a stream is done. The relays
// ask, act and report; nothing here waits, reads or writes.
//
// Each direction's sender composes the state the protocol already keeps as
// values: the SentLog of what was sent and not confirmed, the StreamRuns of
// which stream each byte is, the FlowWindow of what may be on its way, and
// the ReceivedCount of the other direction, whose Acks go out with it.
//
//   relay                          sender
//   may_read() / room_to_read()    how much the program or the input may
//                                  give now (0: wait to be told of room)
//   produced(bytes)                the bytes read, at the log's end
//   next(now)                      one Action: send this range of this
//                                  kind, an Ack, the last message, read,
//                                  or wait until a time
//   sending()/sent()/...           what was done
//   confirmed(count)               the peer's Ack
//
// The server's OutputSender decides for a program's output (a command's
// standard error among it, in the server's order: one numbering for Acks
// and reattachments). The rule, by what was agreed (protocol::Agreement):
//
//  - A base session confirms what it sends as soon as it is sent: its log
//    holds only what is on its way and a little behind it.
//  - A resumable session keeps what it sent until the client confirms it,
//    and reads the program only while what it keeps is within its bound;
//    while a connection with flow control is attached, up to
//    kAttachedBoundFactor times the bound, so that the window can fill.
//  - With flow control, at most the window is unconfirmed, on its way or
//    waiting; the program is read only while that holds.
//  - While the connection is not read (the program does not take its input
//    and the input is held back), the client's Acks wait behind that input:
//    a base session then confirms what it sends as sent and the window
//    gives way, for reading and for sending, until reading resumes (a
//    program that floods before it reads its input would else wait for
//    Acks that cannot arrive). A resumable session cannot drop output
//    unconfirmed: it waits at its bound.
//  - A reattaching client's count of the output it has confirms that
//    output, as an Ack does (its last Acks may be lost with the old
//    connection; with flow control the output it already holds would else
//    fill the window with nothing on its way to be confirmed).
//  - The last message (Exit, Error) goes after all the output; a base
//    session with flow control then waits for the client's last Acks.
//
// The client's InputSender decides for its input, and for the Acks of the
// output and the window's size checks, which share the connection's one
// writer: the server's end confirmed (End) first, then a size check that
// is due, an Ack that is due (not while received output waits beyond its
// bound for a slow reader: the server's window closes behind it), input
// read and not yet sent, a command's
// Eof, the end of the relay once the input has ended, and only then a read
// while the log has room; otherwise a wait until the next size check or
// Ack falls due.
//
// A session may have several streams of its own, each with its sender;
// next_among() asks them in their order (the terminal first) and takes the
// first that has something to do.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <type_traits>
#include <variant>

#include "bytes.hpp"
#include "flow_window.hpp"
#include "protocol/agreement.hpp"
#include "protocol/packet.hpp"
#include "received_count.hpp"
#include "sent_log.hpp"
#include "stream_runs.hpp"

namespace vondik::sending {

using clock = std::chrono::steady_clock;

// The actions, each with what the relay needs to take it.

// Bytes [offset, offset + size) of the stream, in one packet of `kind`.
struct SendData {
    std::uint64_t offset = 0;
    std::size_t size = 0;
    protocol::PacketKind kind = protocol::PacketKind::Data;
    bool operator==(const SendData&) const = default;
};
// An Ack of the other direction's bytes received.
struct SendAck {
    std::uint64_t count = 0;
    bool operator==(const SendAck&) const = default;
};
// The server's last message (the program's Exit or Error), after all its
// output.
struct SendLast {
    bool operator==(const SendLast&) const = default;
};
// The server tells the client that the command takes no more input.
struct SendInputClosed {
    bool operator==(const SendInputClosed&) const = default;
};
// The end of a command's input (the client's Eof).
struct SendEof {
    bool operator==(const SendEof&) const = default;
};
// The client confirms the end of a resumable session (End) and the relay
// ends: the server's last message has arrived.
struct SendEnd {
    bool operator==(const SendEnd&) const = default;
};
// The client's input has ended and everything is sent: the relay ends, a
// resumable session ended on purpose first (End) when `end_session`.
struct Finish {
    bool end_session = false;
    bool operator==(const Finish&) const = default;
};
// The client looks whether the window's size changed.
struct CheckSize {
    bool operator==(const CheckSize&) const = default;
};
// The client reads its input, at most `most` bytes.
struct Read {
    std::size_t most = 0;
    bool operator==(const Read&) const = default;
};
// Nothing to do until `until` (time_point::max(): until told of something
// new); with `or_input`, or until the input is readable.
struct Wait {
    clock::time_point until = clock::time_point::max();
    bool or_input = false;
    bool operator==(const Wait&) const = default;
};

using Action =
    std::variant<SendData, SendAck, SendLast, SendInputClosed, SendEof, SendEnd, Finish, CheckSize, Read, Wait>;

std::ostream& operator<<(std::ostream& out, const Action& action);
// Each action alone, as in the variant (test failures print either).
template <class T>
requires(!std::is_same_v<T, Action> && std::is_constructible_v<Action, const T&>) std::ostream& operator<<(
    std::ostream& out, const T& action) {
    return out << Action{action};
}

// What an Ack did.
enum class Confirmation {
    Taken,    // the count moved what the sender keeps or may send
    Ignored,  // this sender does not take Acks (they change nothing)
    Beyond,   // a count beyond what was ever produced: the peer is wrong
};

// The server's sender of a program's output.
class OutputSender {
public:
    // How far a connected resumable session with flow control may keep
    // more than its bound on its way: enough for the window of a fast path
    // (1 to 3 MB on loopback against the default bound of 1 MiB), and still
    // a fixed multiple of the bound the administrator set.
    static constexpr std::size_t kAttachedBoundFactor = 4;

    // `bound`: what a resumable session keeps unconfirmed (its setting).
    OutputSender(protocol::Agreement agreed, std::size_t bound);

    // --- the program's side
    // How much one read of the program may take now: the chunk, or 0 (wait
    // for room: after an Ack, a send, an attachment or a held input).
    [[nodiscard]] std::size_t may_read() const noexcept;
    // Bytes of `kind` read from the program, at the end of the output.
    void produced(ByteView bytes, protocol::PacketKind kind);
    // The program's output has ended: its last message follows it.
    void ended() noexcept { ended_ = true; }
    // The command takes no more input: the client is told (only a client
    // that asked for a command knows the message), once: true when that is
    // new.
    bool input_closed() noexcept;

    // --- the input, counted for a resumable session's Acks
    // `n` bytes of input arrived; true when next() has something new to
    // decide (an Ack's delay starts, or one falls due by count).
    bool input_received(std::size_t n, clock::time_point now) noexcept;
    [[nodiscard]] std::uint64_t input_total() const noexcept { return input_.total(); }

    // --- the connections
    // Whether a client that has `count` bytes of the output can go on from
    // there: nothing it lacks is dropped, and it claims nothing never sent.
    [[nodiscard]] bool can_resume_from(std::uint64_t count) const noexcept { return log_.holds(count); }
    // A connection is served from here, its client holding `received` bytes
    // of the output (can_resume_from); the client was told the input's
    // count (its Auth) when resumable. Each connection is a path of its own:
    // its window is measured afresh.
    void attached(std::uint64_t received) noexcept;
    void detached() noexcept { attached_ = false; }
    // The connection is not read (the program takes no more input for now)
    // or is read again.
    void input_held(bool held) noexcept { held_ = held; }

    // --- sending
    [[nodiscard]] Action next(clock::time_point now) const;
    // The bytes of a SendData from next(); valid until the next report.
    [[nodiscard]] ByteView bytes(const SendData& data) const noexcept { return log_.read(data.offset, data.size); }
    // Before the packet is written (the window's mark), and after.
    // sent() says whether the log has more room (what was sent is done).
    void sending(const SendData& data, clock::time_point now);
    bool sent(const SendData& data);
    // A control message is reported as it is handed to the connection.
    void sent(const SendAck& ack) noexcept;
    void sent(const SendLast&) noexcept { last_sent_ = true; }
    // The last message has gone on the present connection.
    [[nodiscard]] bool last_sent() const noexcept { return last_sent_; }
    void sent(const SendInputClosed&) noexcept { input_closed_ = InputClosed::Told; }
    // The client's Ack of the output.
    [[nodiscard]] Confirmation confirmed(std::uint64_t count, clock::time_point now);
    // After the last message: whether the client's last Acks are still to
    // come (a base session with flow control waits for them before it
    // closes, so that a proxy does not reset the end of the output away).
    [[nodiscard]] bool awaiting_last_acks() const noexcept;

    // For the log.
    [[nodiscard]] std::uint64_t produced() const noexcept { return log_.produced(); }
    [[nodiscard]] std::uint64_t confirmed() const noexcept { return log_.confirmed(); }
    [[nodiscard]] std::size_t chunk() const noexcept { return agreed_.chunk(); }

private:
    // What is sent is done at once (confirmed as sent).
    [[nodiscard]] bool done_when_sent() const noexcept;
    // The window bounds reading and sending.
    [[nodiscard]] bool window_applies() const noexcept;
    [[nodiscard]] bool may_send() const noexcept;

    protocol::Agreement agreed_;
    std::size_t bound_;
    SentLog log_;
    StreamRuns runs_;
    FlowWindow flow_;
    ReceivedCount input_;
    std::uint64_t sent_ = 0;  // on the present connection
    bool attached_ = false;
    bool held_ = false;
    bool ended_ = false;
    bool last_sent_ = false;  // on the present connection
    enum class InputClosed { No, ToTell, Told };
    InputClosed input_closed_ = InputClosed::No;
};

// The client's sender of its input (and of the output's Acks and the
// window's size checks).
class InputSender {
public:
    // What the client keeps unconfirmed at most (a resumable session's);
    // beyond it no more is read.
    static constexpr std::size_t kMaxUnconfirmed = 1024 * 1024;
    static constexpr std::chrono::milliseconds kSizeCheckEvery{250};

    explicit InputSender(protocol::Agreement agreed);

    // --- the input
    // How much one read may take now (chunk, or 0: ended or no room).
    [[nodiscard]] std::size_t room_to_read() const noexcept;
    void produced(ByteView bytes) { log_.append(bytes); }
    // A read found nothing for now; the input became readable again.
    void drained() noexcept { ready_ = false; }
    void readable() noexcept { ready_ = true; }
    // The input ended (or failed, or cannot be waited on).
    void input_ended() noexcept { input_ended_ = true; }
    [[nodiscard]] bool has_input_ended() const noexcept { return input_ended_; }
    // The server says the command takes no more input: nothing more is
    // read, and what was read and not sent is dropped, as a pipe drops it.
    void input_closed() noexcept;

    // --- the output, counted for the Acks
    bool output_received(std::size_t n, clock::time_point now) noexcept;
    // Output received waits beyond its bound for a slow reader: its Acks
    // wait too (and a flow window closes behind them) until it is written.
    void output_backlog(bool beyond_bound) noexcept { backlog_ = beyond_bound; }
    [[nodiscard]] std::uint64_t output_total() const noexcept { return output_.total(); }
    // The server's last message arrived (a resumable session confirms it).
    void server_ended() noexcept { server_ended_ = true; }

    // --- the connections
    // A reattachment: the server has `count` bytes of the input (false for
    // a count beyond what was sent), and the Login told it the output's.
    [[nodiscard]] bool resumed(std::uint64_t count) noexcept;
    // A connection is served from `now`: the input goes again from what the
    // server confirmed.
    void connected(clock::time_point now) noexcept;

    // --- sending
    [[nodiscard]] Action next(clock::time_point now) const;
    [[nodiscard]] ByteView bytes(const SendData& data) const noexcept { return log_.read(data.offset, data.size); }
    void sent(const SendData& data);
    void sent(const SendAck& ack) noexcept;
    void sent(const SendEof&) noexcept { eof_sent_ = true; }
    // From `now`, not from the missed time: after a send that waited long,
    // one check, not one for every period of the wait.
    void size_checked(clock::time_point now) noexcept { next_check_ = now + kSizeCheckEvery; }
    // The server's Ack of the input.
    [[nodiscard]] Confirmation confirmed(std::uint64_t count);

    [[nodiscard]] std::size_t chunk() const noexcept { return agreed_.chunk(); }

private:
    [[nodiscard]] clock::time_point wake_by() const noexcept;

    protocol::Agreement agreed_;
    SentLog log_;
    ReceivedCount output_;
    std::uint64_t sent_ = 0;  // on the present connection
    bool closed_ = false;     // the server said the input is closed
    bool eof_sent_ = false;   // on the present connection
    bool ready_ = true;       // the input may have bytes
    bool input_ended_ = false;
    bool server_ended_ = false;
    bool backlog_ = false;
    clock::time_point next_check_{};
};

// The first of `senders` (in their order, the terminal's first) with
// something to do now, and its place among them; else a wait until the
// earliest of theirs.
struct Next {
    std::size_t stream = 0;
    Action action;
    bool operator==(const Next&) const = default;
};
template <class Sender>
[[nodiscard]] Next next_among(std::span<const Sender* const> senders, clock::time_point now) {
    Wait earliest{clock::time_point::max(), false};
    for (std::size_t i = 0; i < senders.size(); ++i) {
        Action a = senders[i]->next(now);
        const auto* w = std::get_if<Wait>(&a);
        if (w == nullptr) return {i, std::move(a)};
        earliest.until = std::min(earliest.until, w->until);
        earliest.or_input = earliest.or_input || w->or_input;
    }
    return {senders.size(), earliest};
}

}  // namespace vondik::sending
